#!/usr/bin/env bash
# Every benchmark in one run, each figure measured side by side with its
# baseline (Release build in build-bench, the project-local cluster of
# scripts/pg.sh, a fresh database for each part):
#   store     posts stored per second by a pass's batch vs one round trip per
#             post and vs an unbounded libpq pipeline, over the Unix socket
#             and with the database 1 ms away;
#   pass      whole agg passes of 1,000 and 10,000 items fetched on loopback,
#             beside the decode-only rate of the same document; q to exit
#             during a pass; idle agg CPU;
#   zone      a pass of 10,000 items with the server in Europe/Berlin vs UTC;
#   first     a first pass of 1,000 and 10,000 new items fetched on loopback
#             vs a plain libpq client inserting the same rows one statement
#             at a time and pipelined, newsboat reloading the same document,
#             and drumo as it was at $first_before, the runs taking turns;
#   latency   drumo users / browse 10 vs psql -c and a connect-only process;
#             browse 10 at 10,000 and 1,000,000 posts, EXPLAIN ANALYZE;
#   decoder   feed decoding vs a bare expat scan; peak RSS of streaming;
#   scale     the agg pass lookup at 1,000 vs 1,000,000 feeds with its peak
#             RSS; feeds at 100,000 feeds with random ids (each its own
#             owner, owned by 1,000 users, and by one) vs psql running
#             drumo's statement and the plain join; users at 100,000 vs
#             psql reading the same rows; peak RSS of feeds, users and
#             browse at 1,000 vs 100,000;
#   steady    agg in continuous use (bench/steady.py): an unchanged feed's
#             pass, items without a link, four aggs sharing feeds, sessions
#             per pass, reset at scale, agg without a terminal; each beside
#             drumo as it was at $steady_before, built from git with its
#             own schema;
#   hostile   one agg pass over each hostile document (deep nesting, a huge
#             title, an oversized record, item floods, document types,
#             names and long start tags that pile up in the XML parser) and
#             slow server, beside a normal 10,000-item feed: time and peak
#             RSS of each;
#   fleet     1, 4, 16 and 64 aggs at a 1 ms interval sharing one database of
#             1,000,000 feeds, against a loopback server that answers at
#             once, the 64 behind PgBouncer with a pool of 4
#             (bench/fleet.py, a private cluster with pg_stat_statements):
#             fetches per second, feeds fetched twice, the claim's server
#             time, dead rows in feeds, connections held; 16 aggs again
#             after 75 s, at the server's autovacuum round and at a 10 s one;
#             each beside drumo as it was at $fleet_before, built from git
#             with its own schema;
#   faults    (as root) a fleet on two machines, network namespaces with the
#             database server in a third (bench/netns.sh, removed on every
#             exit), over 1,000,000 feeds (bench/faults.py): 1 and 16 aggs
#             at 0 and 0.5 ms one-way, without and with a transaction held
#             open elsewhere on the server (fetches/s, ratio to linear, the
#             claim's server time and blocks); SIGKILL of one machine's
#             aggs, an immediate restart, a 60 s SIGSTOP of the server, one
#             machine cut off for 30 s, repeated crashes (fetches/s before
#             and after, feeds fetched by two live aggs at once, failure
#             lines, time to recover, claims left 90 s after); 3 aggs over
#             300 feeds (dead rows and autovacuums of feeds over time).
#             About 18 minutes for each drumo compared. Those, each with
#             the tree whose schema it gets, are named in DRUMO_FAULTS,
#             "NAME=DRUMO" or "NAME=DRUMO:TREE" separated by spaces (default:
#             this build and tree, now=build-bench/drumo); options for longer
#             or shorter runs go in DRUMO_FAULTS_ARGS (bench/faults.py
#             --help: --feeds, --aggs, --after, --stop, --cut, --crashes,
#             --small-seconds, --small-interval, --parts, --faults...):
#               DRUMO_FAULTS="old=<old tree>/build-bench/drumo:<old tree>
#                 new=build-bench/drumo" bench/perf.sh faults
#
#   bench/perf.sh [store|pass|zone|first|latency|decoder|scale|steady|hostile|fleet|faults ...]   (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
parts=("$@")
((${#parts[@]})) || parts=(store pass zone first latency decoder scale steady hostile fleet faults)
# The steady part's baseline: the last commit before shared feeds, refused
# posts without a server error, link-less identity and the cascade indexes.
steady_before=3aa3f77
# The fleet part's baseline: the claim and its index as they were first built.
fleet_before=6e1a1ef
# The first part's baseline: the last commit that stored one post per
# statement.
first_before=4b111bc

"$root/scripts/install-deps.sh" --tests
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMO_BENCH=ON -DDRUMO_TESTS=OFF >/dev/null
ninja -C "$build" drumo drumo-pty drumo_bench drumo_decode_memory drumo_decode_file drumo_store_bench \
  drumo_connect_only drumo_fleet_server drumo_delay_proxy

"$root/scripts/pg.sh" start >/dev/null
base=$("$root/scripts/pg.sh" url)
# The Python parts take psql from here too.
DRUMO_PG_BIN=$("$root/scripts/pg.sh" bin)
export DRUMO_PG_BIN
psql=$DRUMO_PG_BIN/psql
# An empty database with the schema applied; prints its connection string.
# Arguments: the database's name and the tree whose schema it gets.
fresh_db() {
  local name=${1:-drumo_bench} tree=${2:-$root}
  PGOPTIONS="-c client_min_messages=warning" "$psql" -X -q -d "${base/dbname=drumo/dbname=postgres}" \
    -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name"
  "$tree/scripts/migrate.sh" "${base/dbname=drumo/dbname=$name}" >/dev/null
  echo "${base/dbname=drumo/dbname=$name}"
}

# drumo as it was at a commit (default $steady_before), in $build/<dir>
# (default before).
build_before() {
  local commit=${1:-$steady_before} dir=$build/${2:-before}
  local src=$dir/src
  if [[ ! -d $src ]]; then
    mkdir -p "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
  fi
  cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRUMO_TESTS=OFF >/dev/null
  ninja -C "$dir/build" drumo >&2
}

for part in "${parts[@]}"; do
  echo "== $part"
  case $part in
    store) "$build/bench/drumo_store_bench" "$(fresh_db)" ;;
    pass) python3 "$root/bench/agg_bench.py" "$build/drumo" "$(fresh_db)" "$build/bench/drumo_decode_file" ;;
    zone) python3 "$root/bench/agg_bench.py" "$build/drumo" "$(fresh_db)" "$build/bench/drumo_decode_file" zone ;;
    first)
      build_before "$first_before" first-before
      python3 "$root/bench/agg_bench.py" "$build/drumo" "$(fresh_db)" "$build/bench/drumo_decode_file" first \
        "$build/first-before/build/drumo" "$build/bench/drumo_store_bench"
      ;;
    latency) python3 "$root/bench/latency.py" "$build/drumo" "$build/bench/drumo_connect_only" "$(fresh_db)" ;;
    decoder) "$root/bench/run.sh" ;;
    scale) python3 "$root/bench/scale.py" "$build/drumo" "$(fresh_db)" ;;
    steady)
      build_before
      python3 "$root/bench/steady.py" "$build/drumo-pty" "$build/drumo" "$(fresh_db)" \
        "$build/before/build/drumo" "$(fresh_db drumo_bench_before "$build/before/src")"
      ;;
    hostile) python3 "$root/bench/hostile.py" "$build/drumo" "$(fresh_db)" ;;
    fleet)
      build_before "$fleet_before" fleet-before
      python3 "$root/bench/fleet.py" "$build/drumo-pty" "$build/bench/drumo_fleet_server" \
        "$build/drumo" "$root" "$build/fleet-before/build/drumo" "$build/fleet-before/src"
      ;;
    faults)
      if [[ $(id -u) -ne 0 ]]; then
        echo "perf.sh: the faults part makes network namespaces and runs as root only" >&2
        continue
      fi
      # The namespaces' names and links carry a tag of this run's own.
      tag=df$$
      trap '"$root/bench/netns.sh" down "$tag"' EXIT
      trap 'exit 130' INT TERM
      "$root/bench/netns.sh" up "$tag"
      read -r -a compared <<<"${DRUMO_FAULTS:-now=$build/drumo:$root}"
      read -r -a options <<<"${DRUMO_FAULTS_ARGS:-}"
      python3 "$root/bench/faults.py" "${options[@]}" "$build/drumo-pty" "$build/bench/drumo_fleet_server" \
        "$build/bench/drumo_delay_proxy" "$tag" "${compared[@]}"
      "$root/bench/netns.sh" down "$tag"
      trap - EXIT INT TERM
      ;;
    *) echo "perf.sh: unknown part $part" >&2; exit 2 ;;
  esac
done
