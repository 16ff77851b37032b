#!/usr/bin/env bash
# The throwaway PostgreSQL cluster of one test run.
#
#   tests/pg_fixture.sh start <dir> [<major>]   fresh cluster, template database drumo_template
#   tests/pg_fixture.sh server <dir> [<major>]  the same without the PgBouncers (a test's private cluster)
#   tests/pg_fixture.sh stop <dir>               stop it and remove its data
#   tests/pg_fixture.sh standby <dir>            add a streaming standby to the cluster of <dir>
#   tests/pg_fixture.sh tls <dir>                turn on TLS in the cluster of <dir>
#
# The server is Debian's newest installed PostgreSQL (scripts/pg.sh bin), or
# the major version <major>: 17 is the installation tests/postgresql_17.sh
# builds once per machine (without it the start fails), copied into the
# cluster's directory, where the server's user can run it wherever the cache
# lies; any other is Debian's, in /usr/lib/postgresql/<major>/bin. <dir>/bin
# records the directory of the server programs, which the other commands run.
#
# The data lives in a fresh mktemp directory under /tmp (Unix socket paths are
# limited to 107 bytes, so the build directory may be too deep); <dir>/pgdir
# records where, and <dir>/conninfo holds the libpq keywords that tests
# connect with. The server listens on a socket in that directory only, runs in
# UTC, trades durability for speed, and names the database on each line of
# its log (<pgdir>/server.log). A cluster left over from an aborted
# run is stopped and removed before a new one starts, and so are the clusters
# recorded under <dir>/private/ (tests that stop and start servers of their
# own keep them there, so that a test killed midway leaves nothing running).
#
# With start, PgBouncers sit in front of the server's loopback TCP port:
# Debian's (1.18) and 1.24.1 with its defaults (built once per machine by
# tests/pgbouncer_124.sh; without it the start fails), each pooling by
# transaction and by session with two server connections per database and
# with one. <dir>/ports records tcp=<port> and each pooler's port under its
# name: transaction, session, transaction1 and session1 (pools of one), and
# the same names with -1.24 for 1.24.1. Their logs are
# <pgdir>/pgbouncer-<name>.log. Starting them takes most of a second; server
# skips them for the cluster of a single test, which uses none.
#
# The standby is a pg_basebackup of the running cluster (wal_level is
# PostgreSQL's default, replica) in <pgdir>/standby, listening on a port of
# its own, recorded as standby=<port> in <dir>/ports. Every commit on the
# primary then waits until the standby has flushed it, so a promoted standby
# holds every commit a client saw succeed.
#
# With TLS the server presents a certificate for the host name "localhost"
# only, signed by a CA of its own: <pgdir>/tls/ca.pem. <pgdir>/tls/other-ca.pem
# is a CA that signed nothing the server has. Clients may still connect
# without TLS.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"

# shellcheck source=scripts/as-server.sh
source "$repo/scripts/as-server.sh"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_cluster() {
  local dir=$1
  local private
  for private in "$dir"/private/*/; do
    [[ -d $private ]] && stop_cluster "${private%/}"
  done
  [[ -f $dir/pgdir ]] || return 0
  local pgdir bin
  pgdir=$(cat "$dir/pgdir")
  # No record when the start failed before it chose the server.
  bin=$(cat "$dir/bin" 2>/dev/null || "$repo/scripts/pg.sh" bin)
  local pid
  for pid in "$pgdir"/pgbouncer-*.pid; do
    [[ -f $pid ]] && kill "$(cat "$pid")" 2>/dev/null || true
  done
  local data
  for data in "$pgdir/data" "$pgdir/standby"; do
    if [[ -f $data/PG_VERSION ]]; then
      as_server "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$pgdir"
  rm -f "$dir/pgdir" "$dir/bin" "$dir/conninfo" "$dir/ports"
}

# server_bin <pgdir> <major>: prints the directory of the server programs for
# a cluster in pgdir; see the head of this file. It runs in a command
# substitution, where a failure does not end the script: each step returns.
server_bin() {
  local pgdir=$1 major=$2
  case $major in
    "") "$repo/scripts/pg.sh" bin ;;
    17)
      local installation
      installation=$("$repo/tests/postgresql_17.sh") || return 1
      cp -a "$installation" "$pgdir/postgresql-17" || return 1
      echo "$pgdir/postgresql-17/bin"
      ;;
    *)
      [[ -x /usr/lib/postgresql/$major/bin/postgres ]] || {
        echo "PostgreSQL $major is not installed (package postgresql-$major)" >&2
        return 1
      }
      echo "/usr/lib/postgresql/$major/bin"
      ;;
  esac
}

# start_pgbouncer <pgdir> <binary> <name> <mode> <pool size> <listen port> <server port>
start_pgbouncer() {
  local pgdir=$1 binary=$2 name=$3 mode=$4 size=$5 port=$6 server=$7
  cat >"$pgdir/pgbouncer-$name.ini" <<INI
[databases]
* = host=127.0.0.1 port=$server
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $pgdir/pgbouncer-users.txt
pool_mode = $mode
default_pool_size = $size
max_client_conn = 500
max_db_connections = 0
server_reset_query = DISCARD ALL
logfile = $pgdir/pgbouncer-$name.log
pidfile = $pgdir/pgbouncer-$name.pid
INI
  as_server "$binary" -q -d "$pgdir/pgbouncer-$name.ini"
  local i
  for i in $(seq 100); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && return 0
    sleep 0.1
  done
  echo "pgbouncer ($name) did not start" >&2
  cat "$pgdir/pgbouncer-$name.log" >&2
  exit 1
}

start_cluster() {
  local dir=$1 poolers=$2 major=$3
  mkdir -p "$dir"
  stop_cluster "$dir"

  local pgdir tcpport
  pgdir=$(mktemp -d /tmp/drumo-pg.XXXXXX)
  tcpport=$(free_port)
  echo "$pgdir" >"$dir/pgdir"
  chmod 755 "$pgdir"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$pgdir"
  bin=$(server_bin "$pgdir" "$major")
  echo "$bin" >"$dir/bin"
  as_server "$bin/initdb" -D "$pgdir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 --no-sync >/dev/null
  cat >>"$pgdir/data/postgresql.conf" <<CONF

# drumo test cluster: socket only, UTC, fast and not durable
listen_addresses = '127.0.0.1'
unix_socket_directories = '$pgdir'
port = $tcpport
timezone = 'UTC'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
# Each line names its database, so a test can read its own lines.
log_line_prefix = '%m [%p] db=%d '
CONF
  if ! as_server "$bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 start >/dev/null; then
    cat "$pgdir/server.log" >&2
    exit 1
  fi

  local base="host=$pgdir port=$tcpport user=postgres"
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "$base dbname=postgres" -c "CREATE DATABASE drumo_template"
  "$repo/scripts/migrate.sh" "$base dbname=drumo_template" >/dev/null
  # Nobody connects to the template, so copying it never finds it busy.
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "$base dbname=postgres" \
    -c "ALTER DATABASE drumo_template WITH IS_TEMPLATE true ALLOW_CONNECTIONS false"
  echo "$base" >"$dir/conninfo"
  if [[ $poolers == no ]]; then
    echo "tcp=$tcpport" >"$dir/ports"
    return 0
  fi

  echo '"postgres" ""' >"$pgdir/pgbouncer-users.txt"
  # Debian's PgBouncer (1.18) and 1.24.1 with its defaults (which name the
  # clients' prepared statements themselves), copied where the server's user
  # can run it. Each pools by transaction and by session, with two server
  # connections per database and with one.
  local newer
  newer=$("$repo/tests/pgbouncer_124.sh")
  install -m 755 "$newer" "$pgdir/pgbouncer-1.24"
  local ports="tcp=$tcpport" name mode size port binary
  for name in transaction session transaction1 session1 transaction-1.24 session-1.24 transaction1-1.24 \
    session1-1.24; do
    mode=${name%%[-1]*}
    size=2
    [[ $name == *1 || $name == *1-1.24 ]] && size=1
    binary=pgbouncer
    [[ $name == *-1.24 ]] && binary=$pgdir/pgbouncer-1.24
    port=$(free_port)
    start_pgbouncer "$pgdir" "$binary" "$name" "$mode" "$size" "$port" "$tcpport"
    ports+=" $name=$port"
  done
  echo "$ports" >"$dir/ports"
}

start_standby() {
  local dir=$1
  local pgdir primary port
  pgdir=$(cat "$dir/pgdir")
  bin=$(cat "$dir/bin")
  primary=$(tr ' ' '\n' <"$dir/ports" | sed -n 's/^tcp=//p')
  port=$(free_port)
  as_server "$bin/pg_basebackup" -h 127.0.0.1 -p "$primary" -U postgres -D "$pgdir/standby" -R -c fast
  # The copy listens where the primary does; only the port differs.
  echo "port = $port" >>"$pgdir/standby/postgresql.conf"
  if ! as_server "$bin/pg_ctl" -D "$pgdir/standby" -l "$pgdir/standby.log" -w -t 60 start >/dev/null; then
    cat "$pgdir/standby.log" >&2
    exit 1
  fi

  local admin=("$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "host=$pgdir port=$primary user=postgres dbname=postgres")
  "${admin[@]}" -c "ALTER SYSTEM SET synchronous_standby_names = '*'" \
    -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()" >/dev/null
  local i
  for i in $(seq 600); do
    if [[ $("${admin[@]}" -tA -c "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == 1 ]]; then
      echo "standby=$port" >>"$dir/ports"
      return 0
    fi
    sleep 0.1
  done
  echo "the standby did not become synchronous" >&2
  cat "$pgdir/standby.log" >&2
  exit 1
}

start_tls() {
  local dir=$1
  local pgdir tls
  pgdir=$(cat "$dir/pgdir")
  bin=$(cat "$dir/bin")
  tls=$pgdir/tls
  mkdir -p "$tls"
  local ca
  for ca in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=drumo test $ca" -keyout "$tls/$ca.key" -out "$tls/$ca.pem" 2>/dev/null
  done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile <(echo subjectAltName=DNS:localhost) -out "$tls/server.pem" 2>/dev/null
  chmod 600 "$tls/server.key"
  [[ $(id -u) -eq 0 ]] && chown -R postgres:postgres "$tls"

  local primary
  primary=$(tr ' ' '\n' <"$dir/ports" | sed -n 's/^tcp=//p')
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -d "host=$pgdir port=$primary user=postgres dbname=postgres" \
    -c "ALTER SYSTEM SET ssl_cert_file = '$tls/server.pem'" -c "ALTER SYSTEM SET ssl_key_file = '$tls/server.key'" \
    -c "ALTER SYSTEM SET ssl = on" -c "SELECT pg_reload_conf()" >/dev/null
  # The server takes the new settings when it gets round to the reload.
  local i
  for i in $(seq 600); do
    "$bin/psql" -X -q -c "SELECT 1" \
      -d "host=127.0.0.1 port=$primary user=postgres dbname=postgres sslmode=verify-ca sslrootcert=$tls/ca.pem" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "TLS did not come on" >&2
  exit 1
}

case ${1:-}:${2:-} in
  start:?*) start_cluster "$2" yes "${3:-}" ;;
  server:?*) start_cluster "$2" no "${3:-}" ;;
  stop:?*) stop_cluster "$2" ;;
  standby:?*) start_standby "$2" ;;
  tls:?*) start_tls "$2" ;;
  *)
    echo "usage: $0 {start <dir> [<major>]|server <dir> [<major>]|stop <dir>|standby <dir>|tls <dir>}" >&2
    exit 2
    ;;
esac
