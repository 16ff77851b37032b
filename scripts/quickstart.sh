#!/usr/bin/env bash
# Installs, builds, starts the project-local PostgreSQL, applies the schema,
# writes ~/.drumoconfig.json if there is none, and shows drumo at work:
# a user, a feed served from the bundled sample on loopback, one
# aggregation pass, and browse. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMO_TESTS=OFF >/dev/null
ninja -C build-app drumo
drumo=$root/build-app/drumo

scripts/pg.sh init
scripts/pg.sh start
db_url=$(scripts/pg.sh url)
scripts/migrate.sh "$db_url"

config="${HOME:?HOME must be set}/.drumoconfig.json"
demo_home=$HOME
if [[ -e "$config" ]]; then
  echo "Keeping your existing $config. To use the local database, set its \"db_url\" to:"
  echo "  $db_url"
  demo_home=$(mktemp -d)
  trap 'rm -rf "$demo_home"' EXIT
  echo "The demonstration below uses a temporary configuration instead."
  config="$demo_home/.drumoconfig.json"
fi
[[ -e "$config" ]] || printf '{"db_url":"%s","current_user_name":""}' "$db_url" >"$config"
chmod 600 "$config"

run() {
  echo "\$ drumo $*"
  HOME=$demo_home "$drumo" "$@" || true
  echo
}

port=47621
python3 demo/serve.py "$port" &
server=$!
trap 'kill $server 2>/dev/null; [[ $demo_home == "$HOME" ]] || rm -rf "$demo_home"' EXIT
sleep 0.5

if ! HOME=$demo_home "$drumo" login quickstart >/dev/null; then
  run register quickstart
else
  run login quickstart
fi
run users
feed_url="http://127.0.0.1:$port/sample-feed.xml"
if HOME=$demo_home "$drumo" feeds | grep -qF "[$feed_url]"; then
  echo "(the sample feed was added by an earlier run)"
else
  run addfeed "drumo sample" "$feed_url"
fi
run feeds
echo "\$ drumo agg 1m   (one pass, then q)"
HOME=$demo_home python3 demo/agg_once.py "$drumo" agg 1m || true
echo
run browse 5
