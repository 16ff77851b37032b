#!/usr/bin/env bash
# Checks drumo as it is installed: by `cmake --install`, from the Debian
# package (lintian included), its man page, its bash completion, and an
# installed migrate.sh and drumo against the test cluster.
#
#   tests/packaging_test.sh <case> <source dir> <build dir> [<test cluster dir>]
#
# Cases: install, deb, lintian, hardening, manpage, completion, migrate,
# upgrade, service.
set -euo pipefail

case_name=$1
src=$2
build=$3
pg_dir=${4:-}

psql=$("$2/scripts/pg.sh" bin)/psql
tmp=$(mktemp -d /tmp/drumo-pkg.XXXXXX)
# The admin connection and name of a database to drop when the test ends.
drop_admin="" drop_db=""
cleanup() {
  if [[ -n $drop_db ]]; then
    "$psql" -X -q -d "$drop_admin" -c "DROP DATABASE IF EXISTS $drop_db" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=tests/checks.sh
source "$(dirname "$0")/checks.sh"

# Sets commands to the words the registry registers, in registration order;
# all eleven of them, or the checks built on the list would prove nothing.
load_commands() {
  mapfile -t commands < <(grep -o 'newCommand("[a-z]*"' "$src/internal/command/command.cc" |
    sed 's/newCommand("\(.*\)"/\1/')
  [[ ${#commands[@]} -eq 11 ]] || fail "want 11 command words in command.cc, got: ${commands[*]}"
}

schema_files() { (cd "$1" && ls -1 -- *.sql); }

usage_line="Not enough arguments provided. Usage: <command> <args>"

# Runs a drumo binary without arguments: exactly the usage line and its line
# break on standard output, nothing on standard error, and status 1.
expect_usage() {
  local binary=$1 status=0
  HOME=$tmp/home "$binary" </dev/null >"$tmp/usage.out" 2>"$tmp/usage.err" || status=$?
  printf '%s\n' "$usage_line" | cmp -s - "$tmp/usage.out" ||
    fail "$binary without arguments: want the usage line, got [$(cat "$tmp/usage.out")]"
  [[ ! -s $tmp/usage.err ]] || fail "$binary without arguments wrote to stderr: $(cat "$tmp/usage.err")"
  expect_eq "$binary without arguments: exit status" 1 "$status"
}

install_to() {
  cmake --install "$build" --prefix "$1" >/dev/null
}

# Every file `cmake --install` puts, and where.
case_install() {
  local prefix=$tmp/prefix
  install_to "$prefix"
  mkdir -p "$tmp/home"

  [[ -x $prefix/bin/drumo ]] || fail "bin/drumo missing or not executable"
  expect_usage "$prefix/bin/drumo"

  local man=$prefix/share/man/man1/drumo.1.gz
  if [[ -f $man ]]; then
    zcat "$man" | cmp -s - "$src/man/drumo.1" || fail "$man differs from man/drumo.1"
  else
    fail "$man missing"
  fi
  cmp -s "$prefix/share/bash-completion/completions/drumo" "$src/completion/drumo.bash" ||
    fail "share/bash-completion/completions/drumo missing or not the completion script"

  cmp -s "$prefix/share/doc/drumo/copyright" "$src/packaging/copyright" ||
    fail "share/doc/drumo/copyright missing or not packaging/copyright"
  zcat "$prefix/share/doc/drumo/changelog.gz" 2>/dev/null | cmp -s - "$src/packaging/changelog" ||
    fail "share/doc/drumo/changelog.gz missing or not packaging/changelog"

  local script
  for script in pg.sh migrate.sh; do
    [[ -x $prefix/share/drumo/$script ]] || fail "share/drumo/$script missing or not executable"
    cmp -s "$prefix/share/drumo/$script" "$src/scripts/$script" || fail "share/drumo/$script differs"
  done
  expect_eq "share/drumo/sql/schema" "$(schema_files "$src/sql/schema")" \
    "$(schema_files "$prefix/share/drumo/sql/schema" 2>/dev/null || true)"

  # Where pg.sh keeps its data: installed under the user's data directory,
  # in the source tree in .pgdata, and wherever DRUMO_PGDIR says.
  local pg=$prefix/share/drumo/pg.sh url_tail="port=5432 user=postgres dbname=drumo"
  expect_eq "installed pg.sh with XDG_DATA_HOME" "host=$tmp/xdg/drumo/pgdata $url_tail" \
    "$(env -u DRUMO_PGDIR HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" "$pg" url)"
  expect_eq "installed pg.sh without XDG_DATA_HOME" "host=$tmp/home/.local/share/drumo/pgdata $url_tail" \
    "$(env -u DRUMO_PGDIR -u XDG_DATA_HOME HOME="$tmp/home" "$pg" url)"
  expect_eq "installed pg.sh with a relative XDG_DATA_HOME" "host=$tmp/home/.local/share/drumo/pgdata $url_tail" \
    "$(env -u DRUMO_PGDIR HOME="$tmp/home" XDG_DATA_HOME=rel "$pg" url)"
  expect_eq "installed pg.sh with DRUMO_PGDIR" "host=$tmp/pg $url_tail" \
    "$(HOME="$tmp/home" DRUMO_PGDIR="$tmp/pg" "$pg" url)"
  expect_eq "source pg.sh" "host=$src/.pgdata $url_tail" \
    "$(env -u DRUMO_PGDIR HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" "$src/scripts/pg.sh" url)"
}

# Builds the Debian package into $tmp/out and sets deb to its path; fails
# the case and returns 1 when there is not exactly one.
build_deb() {
  cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; return 1; }
  local debs=("$tmp"/out/drumo_*.deb)
  if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
    fail "want one drumo_*.deb, got: ${debs[*]}"
    return 1
  fi
  deb=${debs[0]}
}

# The Debian package: its fields, its files, and a binary that runs.
case_deb() {
  local deb
  build_deb || return

  expect_eq "Package" drumo "$(dpkg-deb -f "$deb" Package)"
  expect_eq "Version" 0.1.0 "$(dpkg-deb -f "$deb" Version)"
  local depends lib
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libpq5 libcurl4 libexpat1 libc6; do
    [[ ", $depends," =~ ,\ ${lib}[\ ,] ]] || fail "Depends lacks $lib: $depends"
  done
  [[ ", $depends," =~ ,\ postgresql-client[\ ,] ]] || fail "Depends lacks postgresql-client: $depends"
  expect_eq "Recommends" bash-completion "$(dpkg-deb -f "$deb" Recommends)"
  expect_eq "Suggests" postgresql "$(dpkg-deb -f "$deb" Suggests)"
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer"
  [[ -n $(dpkg-deb -f "$deb" Section) ]] || fail "no Section"

  dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/contents"
  local path
  for path in ./usr/bin/drumo ./usr/share/man/man1/drumo.1.gz \
      ./usr/share/bash-completion/completions/drumo \
      ./usr/share/drumo/pg.sh ./usr/share/drumo/migrate.sh ./usr/libexec/drumo/drumo-pty \
      ./usr/lib/systemd/system/drumo-agg@.service ./usr/lib/systemd/user/drumo-agg.service \
      ./usr/share/doc/drumo/copyright ./usr/share/doc/drumo/changelog.gz; do
    grep -qxF "$path" "$tmp/contents" || fail "package lacks $path"
  done
  for path in $(schema_files "$src/sql/schema"); do
    grep -qxF "./usr/share/drumo/sql/schema/$path" "$tmp/contents" || fail "package lacks schema $path"
  done

  dpkg-deb -x "$deb" "$tmp/root"
  mkdir -p "$tmp/home"
  expect_usage "$tmp/root/usr/bin/drumo"

  # The maintainer scripts: executable, stopping at the first failure, every
  # call of systemd's tools inside a test that systemd runs, and harmless
  # where it does not (as here: no /run/systemd/system) for each action dpkg
  # runs them with.
  dpkg-deb -e "$deb" "$tmp/control"
  local script action out status
  if [[ -d /run/systemd/system ]]; then
    echo "systemd runs here: the maintainer scripts are not run"
  fi
  for script in postinst prerm postrm; do
    [[ -x $tmp/control/$script ]] || { fail "control archive lacks an executable $script"; continue; }
    sh -n "$tmp/control/$script" || fail "$script: syntax error"
    grep -qx 'set -e' "$tmp/control/$script" || fail "$script: no set -e"
    local unguarded
    unguarded=$(awk '/\[ -d \/run\/systemd\/system \]/ { guarded++ } /^[ \t]*fi$/ && guarded { guarded-- }
                     /systemctl|deb-systemd-invoke/ && !/^#/ && !guarded { print }' "$tmp/control/$script")
    expect_eq "$script: calls outside the test for systemd" "" "$unguarded"
    [[ -d /run/systemd/system ]] && continue
    for action in configure upgrade remove purge failed-upgrade abort-install abort-upgrade abort-remove; do
      status=0
      out=$(sh "$tmp/control/$script" "$action" 0.0.9 2>&1) || status=$?
      expect_eq "$script $action without systemd: status" 0 "$status"
      expect_eq "$script $action without systemd: output" "" "$out"
    done
  done
  expect_eq "postinst: reloads systemd" 1 "$(grep -c 'systemctl --system daemon-reload' "$tmp/control/postinst")"
  expect_eq "postrm: reloads systemd" 1 "$(grep -c 'systemctl --system daemon-reload' "$tmp/control/postrm")"
  grep -qF "deb-systemd-invoke stop 'drumo-agg@*.service'" "$tmp/control/prerm" ||
    fail "prerm does not stop the drumo-agg@ instances"
  grep -qF "deb-systemd-invoke --user stop 'drumo-agg.service'" "$tmp/control/prerm" ||
    fail "prerm does not stop the user services"
  # The changelog's newest entry is the version packaged.
  expect_eq "changelog" "drumo ($(dpkg-deb -f "$deb" Version)) unstable; urgency=medium" \
    "$(zcat "$tmp/root/usr/share/doc/drumo/changelog.gz" | head -n1)"
}

# lintian, pedantic tags included, finds nothing to fix in the package (exit
# status 77, which CTest counts as skipped, where lintian is not installed).
case_lintian() {
  if ! command -v lintian >/dev/null; then
    echo "lintian is not installed (scripts/install-deps.sh --tests installs it)"
    exit 77
  fi
  local deb out status=0
  build_deb || return
  out=$(lintian --no-cfg --pedantic --fail-on error,warning,pedantic "$deb" 2>&1) || status=$?
  ((status == 0)) || fail "lintian: exit status $status: $out"
  [[ -z $out ]] || echo "$out"
}

# The packaged programs are built with the hardening Debian builds its
# packages with. hardening-check finds checked buffer functions only where
# a call is left to check at run time, so for FORTIFY the build's flags
# count (exit status 77 where hardening-check is not installed).
case_hardening() {
  if ! command -v hardening-check >/dev/null; then
    echo "hardening-check is not installed (scripts/install-deps.sh --tests installs it, with devscripts)"
    exit 77
  fi
  local deb binary out feature
  build_deb || return
  dpkg-deb -x "$deb" "$tmp/root"
  for binary in usr/bin/drumo usr/libexec/drumo/drumo-pty; do
    out=$(hardening-check "$tmp/root/$binary" 2>&1 || true)
    for feature in "Position Independent Executable" "Stack protected" "Read-only relocations" "Immediate binding"; do
      grep -q "^ $feature: yes" <<<"$out" || fail "$binary: $feature: $(grep "^ $feature:" <<<"$out")"
    done
    grep -Eq "^ Fortify Source functions: (yes|no, only unprotected functions found!)" <<<"$out" ||
      fail "$binary: $(grep '^ Fortify Source functions:' <<<"$out")"
  done
  local type flags source
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  for source in main/main.cc service/pty_launcher.cc; do
    flags=$(grep -F "\"file\": \"$src/$source\"" -B2 "$build/compile_commands.json" | grep '"command"' || true)
    for feature in -fstack-protector-strong -fstack-clash-protection -fcf-protection -Werror=format-security; do
      [[ $flags == *" $feature "* ]] || fail "$source is compiled without $feature"
    done
    if [[ $type != Debug ]]; then
      [[ $flags == *" -D_FORTIFY_SOURCE=2 "* ]] || fail "$source is compiled without -D_FORTIFY_SOURCE=2 ($type build)"
    fi
  done
}

# The man page renders without a single warning.
case_manpage() {
  local out status=0
  out=$(groff -man -ww -z "$src/man/drumo.1" 2>&1) || status=$?
  expect_eq "groff warnings" "" "$out"
  expect_eq "groff exit status" 0 "$status"
  # Every registered command has an entry of its own: a tagged paragraph
  # whose tag starts with the command word.
  local tags cmd commands
  tags=$(awk 'prev == ".TP" { print $2 } { prev = $0 }' "$src/man/drumo.1")
  load_commands
  for cmd in "${commands[@]}"; do
    grep -qxF "$cmd" <<<"$tags" || fail "man page has no entry for $cmd"
  done
}

# What the completion function offers for a command line. Arguments: the
# words of the line, the last being the one completed.
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _drumo; echo "${COMPREPLY[*]}"' \
    _ "$src/completion/drumo.bash" "$@"
}

case_completion() {
  local commands
  load_commands
  local all="${commands[*]}"
  local cases=(
    "prefix fo|follow following|drumo fo"
    "prefix u|users unfollow|drumo u"
    "empty word|$all|drumo "
    "exact word|browse|drumo browse"
    "unknown prefix||drumo zz"
    "argument of follow||drumo follow "
    "argument of an unknown command||drumo zz "
    "third word||drumo addfeed name "
    "agg interval|30s 1m 5m 15m 1h|drumo agg "
    "agg interval prefix|1m 15m 1h|drumo agg 1"
  )
  local c name want line words
  for c in "${cases[@]}"; do
    IFS='|' read -r name want line <<<"$c"
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    expect_eq "completion, $name" "$want" "$(complete_line "${words[@]}")"
  done
  bash -c 'source "$1"; complete -p drumo' _ "$src/completion/drumo.bash" >/dev/null ||
    fail "the script registers no completion for drumo"
}

# An empty database of the test cluster, dropped again on exit; sets
# conninfo to its connection string.
fresh_db() {
  local cluster db
  cluster=$(cat "$pg_dir/conninfo")
  db="pkg_$(date +%s%N)_$$"
  "$psql" -X -q -v ON_ERROR_STOP=1 -d "$cluster dbname=postgres" -c "CREATE DATABASE $db"
  drop_admin="$cluster dbname=postgres" drop_db=$db
  conninfo="$cluster dbname=$db"
}

# An installed migrate.sh sets up an empty database from the installed schema,
# and the installed drumo then works against it.
case_migrate() {
  local conninfo
  fresh_db

  local prefix=$tmp/prefix
  install_to "$prefix"
  local want got
  want=$(schema_files "$src/sql/schema" | sed 's/\.sql$//; s/^/applied /')
  got=$("$prefix/share/drumo/migrate.sh" "$conninfo")
  expect_eq "first migration" "$want" "$got"
  got=$("$prefix/share/drumo/migrate.sh" "$conninfo")
  expect_eq "second migration" "" "$got"

  mkdir -p "$tmp/home"
  printf '{"db_url":"%s","current_user_name":""}' "$conninfo" >"$tmp/home/.drumoconfig.json"
  local status=0
  got=$(HOME=$tmp/home "$prefix/bin/drumo" register alice) || status=$?
  expect_eq "register: exit status" 0 "$status"
  expect_eq "register: first line" "Successfully registered user 'alice':" "$(head -n1 <<<"$got")"
  got=$(HOME=$tmp/home "$prefix/bin/drumo" users) || fail "users failed: $got"
  expect_eq "users" "* alice (current)" "$got"
}

# Serves $tmp/www on a free loopback port: sets server (its process id)
# and port. The log exists before the server starts, so that reading it
# never races the server's shell opening it.
serve_www() {
  : >"$tmp/http.log"
  python3 -u -m http.server --bind 127.0.0.1 --directory "$tmp/www" 0 >"$tmp/http.log" 2>&1 &
  server=$!
  port=""
  local waited=0
  while [[ -z $port ]] && ((waited < 100)); do
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$tmp/http.log")
    sleep 0.1
    waited=$((waited + 1))
  done
}

# One pass of the installed agg over the feed that is first in line, through
# drumo-pty; its lines, without carriage returns, in $tmp/agg.out once the
# line "last" is in.
one_pass() {
  local prefix=$1 last=$2 waited=0
  HOME=$tmp/home "$prefix/libexec/drumo/drumo-pty" "$prefix/bin/drumo" agg 1h >"$tmp/agg.out" 2>&1 &
  local agg=$!
  while ! grep -qxF "$last" "$tmp/agg.out" && ((waited < 300)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -TERM "$agg"
  wait "$agg" || fail "agg: exit status $?"
}

# The upgraded database's posts were stored without dates: the first pass
# over their feed gives them the dates their items carry, with the usual
# lines, browse then lists them in date order, and the next pass writes no
# row.
upgraded_passes() {
  local prefix=$1
  local x100 x200
  x100=$(printf 'x%.0s' $(seq 100))
  x200=$x100$x100
  mkdir -p "$tmp/www"
  printf '%s' '<rss version="2.0"><channel><title>a</title>' \
    "<item><title>post 1</title><link>http://example.com/$x100</link><pubDate>2024-05-01T10:00:00Z</pubDate></item>" \
    '<item><title>episode 1</title><description>the first</description><pubDate>2024-05-02T10:00:00Z</pubDate></item>' \
    "<item><title>post 2</title><link>http://example.com/$x200</link><pubDate>2024-05-03T10:00:00Z</pubDate></item>" \
    '<item><title>post 3</title><link>http://example.com/'"$x100$x200"'</link><pubDate>someday</pubDate></item>' \
    '<item><title>fresh</title><link>http://example.com/fresh</link><pubDate>2024-05-04T10:00:00Z</pubDate></item>' \
    '</channel></rss>' >"$tmp/www/a.xml"
  local server port
  serve_www
  sql -c "UPDATE feeds SET url = 'http://127.0.0.1:$port/a.xml' WHERE name = 'a'" \
    -c "UPDATE feeds SET last_fetched_at = now() WHERE name = 'b'"

  one_pass "$prefix" "  Saved post 'fresh'"
  expect_eq "the pass over the upgraded feed" "Fetching feed 'a'
  Skipping saving post 'post 1'
  Skipping saving post 'episode 1'
  Skipping saving post 'post 2'
  Skipping saving post 'post 3'
  Saved post 'fresh'
Stopping feed agg command" "$(cat "$tmp/agg.out")"
  local browse
  browse=$(HOME=$tmp/home "$prefix/bin/drumo" browse 100)
  expect_eq "browse after the pass: posts" 24 "$(wc -l <<<"$browse")"
  expect_eq "browse after the pass: the dated posts last, newest first" "* a - fresh
* a - post 2
* a - episode 1
* a - post 1" "$(tail -n 4 <<<"$browse")"
  expect_eq "dated posts" "episode 1,fresh,post 1,post 2" \
    "$(sql -c "SELECT string_agg(title, ',' ORDER BY title) FROM posts WHERE published_at IS NOT NULL")"

  local rows
  rows=$(sql -c "SELECT string_agg(xmin || ' ' || ctid, ',' ORDER BY id) FROM posts")
  sql -c "UPDATE feeds SET last_fetched_at = NULL WHERE name = 'a'"
  one_pass "$prefix" "  Skipping saving post 'fresh'"
  expect_eq "the next pass: lines" 5 "$(grep -c '^  Skipping saving post ' "$tmp/agg.out")"
  expect_eq "the next pass writes no row" "$rows" \
    "$(sql -c "SELECT string_agg(xmin || ' ' || ctid, ',' ORDER BY id) FROM posts")"
  kill "$server"
}

# An installed migrate.sh brings a database made by the schema before the
# link digest up to date: the stored rows stay, a link of any length is then
# stored once per feed, items without a link are told apart by title and
# description, and the installed drumo's reset deletes everything through
# the indexed cascades.
case_upgrade() {
  local conninfo
  fresh_db
  sql() { "$psql" -X -q -tA -v ON_ERROR_STOP=1 -v VERBOSITY=sqlstate -d "$conninfo" "$@"; }

  local prefix=$tmp/prefix old=$tmp/old file
  install_to "$prefix"
  mkdir -p "$old/sql/schema"
  cp "$prefix/share/drumo/migrate.sh" "$old/"
  for file in "$prefix"/share/drumo/sql/schema/*.sql; do
    [[ $(basename "$file") < 006_posts_url_digest.sql ]] && cp "$file" "$old/sql/schema/"
  done
  "$old/migrate.sh" "$conninfo" >/dev/null

  # 3200 hexadecimal digits from random numbers: too long for an index entry
  # and they do not compress.
  local long="'http://example.com/' || (SELECT string_agg(md5(random()::text), '') FROM generate_series(1, 100))"
  sql -c "INSERT INTO users VALUES ('00000000-0000-4000-8000-000000000001', now(), now(), 'alice')" \
    -c "INSERT INTO feeds VALUES ('00000000-0000-4000-8000-00000000000a', now(), now(), 'a', 'http://a/', '00000000-0000-4000-8000-000000000001', NULL),
                                 ('00000000-0000-4000-8000-00000000000b', now(), now(), 'b', 'http://b/', '00000000-0000-4000-8000-000000000001', NULL)" \
    -c "INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'post ' || i, 'http://example.com/' || repeat('x', i * 100), '', NULL, f::uuid
          FROM generate_series(1, 20) i, (VALUES ('00000000-0000-4000-8000-00000000000a'), ('00000000-0000-4000-8000-00000000000b')) v(f)" \
    -c "INSERT INTO posts VALUES (gen_random_uuid(), now(), now(), 'episode 1', '', 'the first', NULL, '00000000-0000-4000-8000-00000000000a')" \
    -c "INSERT INTO follows VALUES (gen_random_uuid(), now(), now(), '00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-00000000000a')"
  expect_eq "a second item without a link before the upgrade" "ERROR:  23505" \
    "$(sql -c "INSERT INTO posts VALUES (gen_random_uuid(), now(), now(), 'episode 2', '', 'the second', NULL, '00000000-0000-4000-8000-00000000000a')" 2>&1)"
  local before
  before=$(sql -c "SELECT count(*), md5(string_agg(id || url || feed_id, ',' ORDER BY id)) FROM posts")
  expect_eq "a long link before the upgrade" "ERROR:  54000" \
    "$(sql -c "INSERT INTO posts VALUES (gen_random_uuid(), now(), now(), 'long', $long, '', NULL, '00000000-0000-4000-8000-00000000000a')" 2>&1)"

  expect_eq "upgrade" "applied 006_posts_url_digest" "$("$prefix/share/drumo/migrate.sh" "$conninfo" | head -n1)"
  expect_eq "rows after the upgrade" "$before" \
    "$(sql -c "SELECT count(*), md5(string_agg(id || url || feed_id, ',' ORDER BY id)) FROM posts")"

  sql -c "CREATE TABLE link AS SELECT $long AS url"
  local insert="INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'long', url, '', NULL, '00000000-0000-4000-8000-00000000000a' FROM link"
  expect_eq "a long link" "" "$(sql -c "$insert" 2>&1)"
  expect_eq "the same long link again" "ERROR:  23505" "$(sql -c "$insert" 2>&1)"
  expect_eq "a stored link again" "ERROR:  23505" \
    "$(sql -c "INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'again', url, '', NULL, feed_id FROM posts WHERE title = 'post 7' LIMIT 1" 2>&1)"
  local episode="INSERT INTO posts VALUES (gen_random_uuid(), now(), now(), 'episode 2', '', 'the second', NULL, '00000000-0000-4000-8000-00000000000a')"
  expect_eq "a second item without a link" "" "$(sql -c "$episode" 2>&1)"
  expect_eq "the second item without a link again" "ERROR:  23505" "$(sql -c "$episode" 2>&1)"

  mkdir -p "$tmp/home"
  printf '{"db_url":"%s","current_user_name":"alice"}' "$conninfo" >"$tmp/home/.drumoconfig.json"
  upgraded_passes "$prefix"

  local out status=0
  out=$(HOME=$tmp/home "$prefix/bin/drumo" reset) || status=$?
  expect_eq "reset: exit status" 0 "$status"
  expect_eq "reset" "Successfully delete all users" "$out"
  expect_eq "rows after reset" "0 0 0 0" \
    "$(sql -c "SELECT (SELECT count(*) FROM users) || ' ' || (SELECT count(*) FROM feeds) || ' ' ||
                      (SELECT count(*) FROM follows) || ' ' || (SELECT count(*) FROM posts)")"
}

# The value of key in the [Service] section of an installed unit file.
unit_value() {
  sed -n "s/^$2=//p" "$1"
}

# Runs an installed unit's command line as systemd does: standard input
# /dev/null, standard output and error one stream (the journal), the unit's
# Environment= lines in a clean environment with HOME. With stop, SIGTERM
# goes to the main process once agg has printed its first line, and the
# process gets the default stop timeout (90 s) to end. Sets status and out.
run_unit() {
  local unit=$1 home=$2 stop=${3:-}
  local exec env=(HOME="$home" PATH=/usr/bin:/bin) line
  while IFS= read -r line; do env+=("$line"); done < <(unit_value "$unit" Environment)
  exec=$(unit_value "$unit" ExecStart)
  # systemd's ${NAME}: the variable's value as one word.
  local words=() word name
  for word in $exec; do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
      name=${BASH_REMATCH[1]}
      word=$(env -i "${env[@]}" printenv "$name")
    fi
    words+=("$word")
  done
  out=$tmp/unit.out
  : >"$out"
  env -i "${env[@]}" "${words[@]}" </dev/null >"$out" 2>&1 &
  local pid=$! waited=0
  if [[ -n $stop ]]; then
    while [[ ! -s $out ]] && ((waited < 300)); do sleep 0.1; waited=$((waited + 1)); done
    sleep 0.5
    kill -TERM "$pid"
    waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited < 900)); do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
      fail "$unit: still running 90 s after SIGTERM, systemd would send SIGKILL"
      kill -KILL "$pid"
    fi
  fi
  status=0
  wait "$pid" || status=$?
}

# The systemd units: valid where systemd-analyze exists, and their exact
# command line, run as systemd runs it, stops cleanly on SIGTERM with agg's
# own stop line and status 0, writes lines without carriage returns, and
# fails (so that Restart=on-failure restarts it) when agg cannot run.
case_service() {
  local conninfo
  fresh_db
  local prefix=$tmp/prefix
  install_to "$prefix"
  "$prefix/share/drumo/migrate.sh" "$conninfo" >/dev/null
  local system=$prefix/lib/systemd/system/drumo-agg@.service user=$prefix/lib/systemd/user/drumo-agg.service
  local unit
  for unit in "$system" "$user"; do
    [[ -f $unit ]] || { fail "$unit missing"; return; }
    expect_eq "$unit: Restart" on-failure "$(unit_value "$unit" Restart)"
    expect_eq "$unit: KillMode" mixed "$(unit_value "$unit" KillMode)"
    expect_eq "$unit: the interval" "DRUMO_AGG_INTERVAL=1m" "$(unit_value "$unit" Environment)"
    expect_eq "$unit: ExecStart" "$prefix/libexec/drumo/drumo-pty $prefix/bin/drumo agg \${DRUMO_AGG_INTERVAL}" \
      "$(unit_value "$unit" ExecStart)"
  done
  if command -v systemd-analyze >/dev/null; then
    local verify
    verify=$(systemd-analyze verify --man=no "$system" 2>&1) || fail "systemd-analyze verify $system: $verify"
    mkdir -m 700 "$tmp/runtime"
    verify=$(XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze --user verify --man=no "$user" 2>&1) ||
      fail "systemd-analyze --user verify $user: $verify"
    # The confinement: systemd's own exposure score, 10 for none at all.
    local score scope
    for unit in "$system" "$user"; do
      scope=--system
      [[ $unit == "$user" ]] && scope=--user
      score=$(XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze security $scope --offline=yes --no-pager "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
      if [[ -z $score ]]; then
        fail "$unit: systemd-analyze security gave no score"
      elif ! awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }'; then
        fail "$unit: exposure $score, want 3.0 at most"
      fi
    done
  else
    echo "systemd-analyze not found: the units are not verified"
  fi

  # A feed of two items served from a directory on loopback.
  mkdir -p "$tmp/www" "$tmp/home"
  printf '%s' '<rss version="2.0"><channel><title>t</title>' \
    '<item><title>one</title><link>http://example.com/1</link></item>' \
    '<item><title>two</title><link>http://example.com/2</link></item></channel></rss>' >"$tmp/www/feed.xml"
  local server port
  serve_www
  printf '{"db_url":"%s","current_user_name":""}' "$conninfo" >"$tmp/home/.drumoconfig.json"
  HOME=$tmp/home "$prefix/bin/drumo" register alice >/dev/null
  HOME=$tmp/home "$prefix/bin/drumo" addfeed news "http://127.0.0.1:$port/feed.xml" >/dev/null

  local status out
  for unit in "$system" "$user"; do
    "$psql" -X -q -d "$conninfo" -c "DELETE FROM posts" -c "UPDATE feeds SET last_fetched_at = NULL"
    run_unit "$unit" "$tmp/home" stop
    expect_eq "$unit: status after SIGTERM" 0 "$status"
    expect_eq "$unit: the journal" "Fetching feed 'news'
  Saved post 'one'
  Saved post 'two'
Stopping feed agg command" "$(cat "$out")"
    [[ $(tr -dc '\r' <"$out" | wc -c) -eq 0 ]] || fail "$unit: carriage returns in the journal"
  done
  kill "$server"

  # Without a configuration agg fails at once: a failure, which restarts it.
  mkdir -p "$tmp/nobody"
  run_unit "$system" "$tmp/nobody"
  expect_eq "$system without a configuration: status" 1 "$status"
  [[ $(cat "$out") == "Error reading config file: "* ]] || fail "without a configuration: $(cat "$out")"
}

case $case_name in
  install | deb | lintian | hardening | manpage | completion | migrate | upgrade | service) "case_$case_name" ;;
  *)
    echo "usage: $0 {install|deb|lintian|hardening|manpage|completion|migrate|upgrade|service} <source dir> <build dir> [<test cluster dir>]" >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
  echo "$case_name: $failures check(s) failed" >&2
  exit 1
fi
echo "$case_name: all checks passed"
