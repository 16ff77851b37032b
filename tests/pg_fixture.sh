#!/usr/bin/env bash
# The throwaway PostgreSQL cluster of one test run.
#
#   tests/pg_fixture.sh start <dir>   fresh cluster, template database drumo_template
#   tests/pg_fixture.sh stop <dir>    stop it and remove its data
#
# The data lives in a fresh mktemp directory under /tmp (Unix socket paths are
# limited to 107 bytes, so the build directory may be too deep); <dir>/pgdir
# records where, and <dir>/conninfo holds the libpq keywords that tests
# connect with. The server listens on a socket in that directory only, runs in
# UTC, and trades durability for speed. A cluster left over from an aborted
# run is stopped and removed before a new one starts.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
repo="$(cd "$(dirname "$0")/.." && pwd)"
port=5432

as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  local dir=$1
  [[ -f $dir/pgdir ]] || return 0
  local pgdir
  pgdir=$(cat "$dir/pgdir")
  if [[ -f $pgdir/data/PG_VERSION ]]; then
    as_server "$bin/pg_ctl" -D "$pgdir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pgdir"
  rm -f "$dir/pgdir" "$dir/conninfo"
}

start_cluster() {
  local dir=$1
  mkdir -p "$dir"
  stop_cluster "$dir"

  local pgdir
  pgdir=$(mktemp -d /tmp/drumo-pg.XXXXXX)
  echo "$pgdir" >"$dir/pgdir"
  chmod 755 "$pgdir"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$pgdir"
  as_server "$bin/initdb" -D "$pgdir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 --no-sync >/dev/null
  cat >>"$pgdir/data/postgresql.conf" <<CONF

# drumo test cluster: socket only, UTC, fast and not durable
listen_addresses = ''
unix_socket_directories = '$pgdir'
port = $port
timezone = 'UTC'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  if ! as_server "$bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 start >/dev/null; then
    cat "$pgdir/server.log" >&2
    exit 1
  fi

  local base="host=$pgdir port=$port user=postgres"
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "$base dbname=postgres" -c "CREATE DATABASE drumo_template"
  "$repo/scripts/migrate.sh" "$base dbname=drumo_template" >/dev/null
  # Nobody connects to the template, so copying it never finds it busy.
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "$base dbname=postgres" \
    -c "ALTER DATABASE drumo_template WITH IS_TEMPLATE true ALLOW_CONNECTIONS false"
  echo "$base" >"$dir/conninfo"
}

case ${1:-}:${2:-} in
  start:?*) start_cluster "$2" ;;
  stop:?*) stop_cluster "$2" ;;
  *)
    echo "usage: $0 {start|stop} <dir>" >&2
    exit 2
    ;;
esac
