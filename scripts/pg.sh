#!/usr/bin/env bash
# A project-local PostgreSQL cluster for trying drumo out.
#
#   scripts/pg.sh init     create the cluster and the database "drumo", start it
#   scripts/pg.sh start    start it (creating it first when needed)
#   scripts/pg.sh stop     stop it
#   scripts/pg.sh status   tell whether it runs
#   scripts/pg.sh url      print the connection string for drumo's configuration
#   scripts/pg.sh bin      print the directory of the server programs a new
#                          cluster is made with
#
# The data directory is $DRUMO_PGDIR when set; otherwise <repo>/.pgdata in the
# source tree, and for an installed copy (share/drumo, with the schema beside
# it) ${XDG_DATA_HOME:-~/.local/share}/drumo/pgdata. The server listens on
# a Unix socket in that directory only, never on TCP. Run as root, every
# server command runs as the "postgres" system user, which must be able to
# reach the directory: a parent it cannot traverse gets o+x (and we say so).
# Every command is safe to repeat.
#
# The server programs are Debian's, in /usr/lib/postgresql/<major>/bin: an
# existing cluster runs with those of the major version that made it, a new
# one is made with the newest installed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [[ -n ${DRUMO_PGDIR:-} ]]; then
  pgdir=$DRUMO_PGDIR
elif [[ -d $here/sql/schema ]]; then
  data_home=${XDG_DATA_HOME:-}
  [[ $data_home == /* ]] || data_home=${HOME:?HOME must be set}/.local/share
  pgdir=$data_home/drumo/pgdata
else
  pgdir="$(dirname "$here")/.pgdata"
fi
[[ $pgdir == /* ]] || pgdir=$PWD/$pgdir
if [[ ${1:-} != bin ]] && (( ${#pgdir} + 15 > 107 )); then
  echo "pg.sh: $pgdir is too long for a Unix socket path; set DRUMO_PGDIR to a shorter one" >&2
  exit 1
fi
port=5432

# The newest installed major version's program directory.
newest_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5,5n | tail -n1)
  if [[ -z $dir || ! -x $dir/initdb ]]; then
    echo "pg.sh: no PostgreSQL server in /usr/lib/postgresql (install the postgresql package)" >&2
    return 1
  fi
  echo "$dir"
}

# Sets bin to the program directory for the cluster in pgdir.
find_bin() {
  if [[ -f $pgdir/PG_VERSION ]]; then
    local version
    version=$(cat "$pgdir/PG_VERSION")
    bin=/usr/lib/postgresql/$version/bin
    if [[ ! -x $bin/pg_ctl ]]; then
      echo "pg.sh: $pgdir was made by PostgreSQL $version, which is not installed (install postgresql-$version)" >&2
      exit 1
    fi
  else
    bin=$(newest_bin)
  fi
}

# shellcheck source=scripts/as-server.sh
source "$here/as-server.sh"

# Gives the postgres user search permission on every parent of the data
# directory that it lacks (only needed when running as root).
make_reachable() {
  [[ $(id -u) -eq 0 ]] || return 0
  local dir
  dir=$(dirname "$pgdir")
  local parents=()
  while [[ $dir != / ]]; do
    parents=("$dir" "${parents[@]}")
    dir=$(dirname "$dir")
  done
  for dir in "${parents[@]}"; do
    if ! runuser -u postgres -- test -x "$dir"; then
      chmod o+x "$dir"
      echo "pg.sh: made $dir traversable for the postgres user (chmod o+x)"
    fi
  done
}

running() { as_server "$bin/pg_ctl" -D "$pgdir" status >/dev/null 2>&1; }

do_init() {
  mkdir -p "$pgdir"
  make_reachable
  if [[ ! -f $pgdir/PG_VERSION ]]; then
    [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$pgdir"
    chmod 700 "$pgdir"
    as_server "$bin/initdb" -D "$pgdir" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
    cat >>"$pgdir/postgresql.conf" <<CONF

# drumo: Unix socket in the data directory only
listen_addresses = ''
unix_socket_directories = '$pgdir'
port = $port
CONF
  fi
  do_start
  if [[ -z $("$bin/psql" -X -tA -h "$pgdir" -p "$port" -U postgres -d postgres \
      -c "SELECT 1 FROM pg_database WHERE datname = 'drumo'") ]]; then
    "$bin/createdb" -h "$pgdir" -p "$port" -U postgres drumo
  fi
}

do_start() {
  if [[ ! -f $pgdir/PG_VERSION ]]; then
    do_init
    return
  fi
  make_reachable
  running && return 0
  as_server "$bin/pg_ctl" -D "$pgdir" -l "$pgdir/server.log" -w start >/dev/null
}

do_stop() {
  [[ -f $pgdir/PG_VERSION ]] || return 0
  running || return 0
  as_server "$bin/pg_ctl" -D "$pgdir" -m fast -w stop >/dev/null
}

do_status() {
  if [[ -f $pgdir/PG_VERSION ]] && running; then
    echo "running: $pgdir"
  else
    echo "stopped: $pgdir"
    return 3
  fi
}

case ${1:-} in
  init) find_bin; do_init ;;
  start) find_bin; do_start ;;
  stop) find_bin; do_stop ;;
  status) find_bin; do_status ;;
  bin) newest_bin ;;
  url) echo "host=$pgdir port=$port user=postgres dbname=drumo" ;;
  *)
    echo "usage: $0 {init|start|stop|status|url|bin}" >&2
    exit 2
    ;;
esac
