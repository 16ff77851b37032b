#!/usr/bin/env bash
# Runs scripts/quickstart.sh as a newcomer does: in a copy of the checkout's
# files (as a fresh clone has them: no build directories, no .pgdata) and
# with a HOME of its own. Checks that the user's tables and configuration
# hold nothing of the demonstration, that reruns say nothing misleading,
# and that the commands it prints work when pasted into a shell.
#
#   tests/quickstart_test.sh <source dir>
#
# The packages the quickstart installs are a subset of the test set, so it
# finds them all present and runs no apt.
set -euo pipefail

src=$1
tmp=$(mktemp -d /tmp/drumo-qs.XXXXXX)
clone=$tmp/clone
home=$tmp/home
cleanup() {
  [[ ! -d $clone/.pgdata ]] || HOME=$home "$clone/scripts/pg.sh" stop || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=tests/checks.sh
source "$(dirname "$0")/checks.sh"

expect_line() {
  local what=$1 line=$2 file=$3
  grep -qxF -- "$line" "$file" || fail "$what: no line [$line] in $(basename "$file")"
}

expect_no_text() {
  local what=$1 text=$2 file=$3
  ! grep -qF -- "$text" "$file" || fail "$what: [$text] in $(basename "$file")"
}

# What a clone holds is what git tracks, plus files not yet added.
if ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "$src is not a git checkout: nothing tells which of its files a clone has"
  exit 77
fi
mkdir -p "$clone" "$home" "$tmp/tmpdir"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && tar --null --ignore-failed-read -T - -cf -) | tar -C "$clone" -xf -

# One run of the quickstart; its output goes to $tmp/<name>.out. The
# demonstration's temporary HOME goes under $tmp/tmpdir, which must be empty
# again afterwards.
run_quickstart() {
  local name=$1 status=0
  (cd "$tmp" && env -u DRUMO_PGDIR -u XDG_DATA_HOME HOME="$home" TMPDIR="$tmp/tmpdir" \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" \
    "$clone/scripts/quickstart.sh") >"$tmp/$name.out" 2>&1 || status=$?
  if ((status != 0)); then
    cat "$tmp/$name.out" >&2
    fail "$name: exit status $status"
  fi
  expect_eq "$name: files left in TMPDIR" "" "$(ls -A "$tmp/tmpdir")"
}

config=$home/.drumoconfig.json
url=$(HOME=$home "$clone/scripts/pg.sh" url)
psql=$("$src/scripts/pg.sh" bin)/psql
sql() { "$psql" -X -q -tA -v ON_ERROR_STOP=1 -d "$url" -c "$1"; }

# What the user's database holds: its databases, then every row that a
# command of drumo can show.
user_data() {
  sql "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database"
  sql "SELECT name FROM users ORDER BY name"
  sql "SELECT name || ' ' || url FROM feeds ORDER BY url"
  sql "SELECT count(*) FROM follows"
  sql "SELECT count(*) FROM posts"
}
empty_data="drumo,postgres,template0,template1
0
0"

# The first run writes a configuration naming the local database, readable
# by its owner only, and leaves the database's tables empty.
run_quickstart first
expect_eq "first: config" "{\"db_url\":\"$url\",\"current_user_name\":\"\"}" "$(cat "$config" 2>/dev/null)"
expect_eq "first: config mode" 600 "$(stat -c %a "$config" 2>/dev/null)"
expect_eq "first: user's database" "$empty_data" "$(user_data)"
# The build it runs (Release, -O3) is free of compiler warnings.
expect_no_text "first: build" "warning:" "$tmp/first.out"
expect_line "first: config message" "Wrote $config; it names the local database." "$tmp/first.out"
expect_line "first: browse shows the sample" "* drumo sample - Welcome to drumo" "$tmp/first.out"
feed_line=$(grep -m1 '^\$ drumo addfeed ' "$tmp/first.out" || true)
[[ $feed_line =~ ^\$\ drumo\ addfeed\ \'drumo\ sample\'\ http://127\.0\.0\.1:([0-9]+)/sample-feed\.xml$ ]] ||
  fail "first: addfeed echoed as [$feed_line]"
feed_url=${feed_line##* }
# The sample server ended with the quickstart.
if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
  "${BASH_REMATCH[1]:-1}" 2>/dev/null; then
  fail "first: the sample server still listens"
fi
expect_line "first: next steps" "  drumo is built at $clone/build-app/drumo. To run it as \"drumo\" in this shell:" \
  "$tmp/first.out"
expect_line "first: stop" "    $clone/scripts/pg.sh stop" "$tmp/first.out"

# A rerun with that configuration keeps it as it is and says so plainly.
run_quickstart rerun
expect_eq "rerun: config" "{\"db_url\":\"$url\",\"current_user_name\":\"\"}" "$(cat "$config")"
expect_line "rerun: config message" "Your $config names the local database." "$tmp/rerun.out"
expect_no_text "rerun" "Keeping" "$tmp/rerun.out"
expect_no_text "rerun" "set its" "$tmp/rerun.out"
expect_no_text "rerun" "earlier run" "$tmp/rerun.out"
expect_eq "rerun: user's database" "$empty_data" "$(user_data)"

# The printed commands, pasted into a shell after the PATH line of the next
# steps, run the installed-nowhere binary against the user's database (agg
# is left out: it needs a terminal).
path_line=$(grep -m1 '^    export PATH=' "$tmp/first.out" || true)
[[ -n $path_line ]] || fail "no PATH line in the next steps"
mapfile -t pasted < <(sed -n 's/^\$ \(drumo .*\)$/\1/p' "$tmp/first.out" | grep -v '^drumo agg ')
expect_eq "pasted commands" "drumo register quickstart|drumo users|drumo addfeed 'drumo sample' $feed_url|drumo feeds|drumo browse 5" \
  "$(IFS='|'; echo "${pasted[*]}")"
for line in "${pasted[@]}"; do
  status=0
  (cd "$tmp" && HOME=$home bash -c "$path_line; $line") >"$tmp/pasted.out" 2>&1 || status=$?
  expect_eq "pasted [$line]: exit status" 0 "$status"
done
expect_eq "feeds after pasting" "* drumo sample [$feed_url] (quickstart)" \
  "$(cd "$tmp" && HOME=$home bash -c "$path_line; drumo feeds")"

# With the user's own rows in place, a rerun leaves them as they are.
before=$(user_data)
cp -p "$config" "$tmp/config.before"
run_quickstart own-rows
expect_eq "own rows: user's database" "$before" "$(user_data)"
cmp -s "$config" "$tmp/config.before" || fail "own rows: config changed"

# A configuration naming another database stays byte for byte and mode for
# mode; the quickstart tells how to use the local one instead.
printf '{"db_url":"host=/elsewhere dbname=mine","current_user_name":"bob"}' >"$config"
chmod 644 "$config"
cp -p "$config" "$tmp/config.before"
run_quickstart other-db
cmp -s "$config" "$tmp/config.before" || fail "other db: config changed"
expect_eq "other db: config mode" 644 "$(stat -c %a "$config")"
expect_line "other db: message" "Keeping your existing $config, which names another database." "$tmp/other-db.out"
expect_line "other db: local url" "  $url" "$tmp/other-db.out"
expect_eq "other db: user's database" "$before" "$(user_data)"

if ((failures > 0)); then
  echo "quickstart: $failures check(s) failed" >&2
  exit 1
fi
echo "quickstart: all checks passed"
