#!/usr/bin/env bash
# Installs what building and running need, builds drumo, starts the
# project-local PostgreSQL, applies the schema, writes ~/.drumoconfig.json
# naming the local database if there is none, and shows drumo at work: a
# user, a feed served from the bundled sample on loopback, one aggregation
# pass, and browse. The demonstration runs in a database and a HOME of its
# own, both removed at the end, so your users, feeds and configuration keep
# only what they held. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMO_TESTS=OFF >/dev/null
cmake --build build-app --target drumo
drumo=$root/build-app/drumo

scripts/pg.sh init
db_url=$(scripts/pg.sh url)
scripts/migrate.sh "$db_url"

# Prints its arguments as one shell command line that can be pasted: a
# word of other characters than these is put in single quotes.
quote() {
  local out=() word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=("$word")
    else
      out+=("'${word//\'/\'\\\'\'}'")
    fi
  done
  echo "${out[*]}"
}

# Prints the "db_url" of a configuration file as drumo reads it: keys in any
# letter case, the last string value winning.
config_db_url='
import json, sys
db_url = ""
for key, value in json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=list):
    if key.lower() == "db_url" and isinstance(value, str):
        db_url = value
print(db_url)'

echo
config="${HOME:?HOME must be set}/.drumoconfig.json"
if [[ ! -e $config ]]; then
  (umask 077 && printf '{"db_url":"%s","current_user_name":""}' "$db_url" >"$config")
  echo "Wrote $config; it names the local database."
elif [[ $(python3 -c "$config_db_url" "$config" 2>/dev/null) == "$db_url" ]]; then
  echo "Your $config names the local database."
else
  echo "Keeping your existing $config, which names another database."
  echo "To use the local database instead, set its \"db_url\" to:"
  echo "  $db_url"
fi

demo_db=drumo_quickstart
admin_url=${db_url/dbname=drumo/dbname=postgres}
psql=$(scripts/pg.sh bin)/psql
export PGOPTIONS="${PGOPTIONS:-} -c client_min_messages=warning"
demo_home=$(mktemp -d)
server=""
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$demo_home"
  "$psql" -X -q -d "$admin_url" -c "DROP DATABASE IF EXISTS $demo_db WITH (FORCE)" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$psql" -X -q -v ON_ERROR_STOP=1 -d "$admin_url" \
  -c "DROP DATABASE IF EXISTS $demo_db WITH (FORCE)" -c "CREATE DATABASE $demo_db"
demo_url=${db_url/dbname=drumo/dbname=$demo_db}
scripts/migrate.sh "$demo_url" >/dev/null
(umask 077 && printf '{"db_url":"%s","current_user_name":""}' "$demo_url" >"$demo_home/.drumoconfig.json")

python3 demo/serve.py 0 >"$demo_home/port" &
server=$!
until [[ -s $demo_home/port ]]; do
  kill -0 "$server" 2>/dev/null || exit 1
  sleep 0.1
done
feed_url="http://127.0.0.1:$(cat "$demo_home/port")/sample-feed.xml"

echo
echo "The demonstration runs in a database and a HOME of its own; it removes both"
echo "when it ends. Each command is shown as you would type it."
echo
run() {
  echo "\$ $(quote drumo "$@")"
  HOME=$demo_home "$drumo" "$@" || true
  echo
}
run register quickstart
run users
run addfeed "drumo sample" "$feed_url"
run feeds
echo "\$ drumo agg 1m   # one pass, then press q"
HOME=$demo_home python3 demo/agg_once.py "$drumo" agg 1m || true
echo
run browse 5

pg=$(quote "$root/scripts/pg.sh")
cat <<EOF
Next steps
  drumo is built at $drumo. To run it as "drumo" in this shell:
    export PATH=$(quote "$root/build-app"):"\$PATH"
  or install it (see "Install" in README.md). Then:
    drumo register <you>
    drumo addfeed '<name>' '<url>'
    drumo agg 1m        # fetches one feed per tick; q stops it
    drumo browse 10
  The local database keeps running. Stop it, and start it again, with:
    $pg stop
    $pg start
EOF
