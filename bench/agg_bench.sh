#!/usr/bin/env bash
# Measures "agg": one scrape pass over a feed of 1,000 and of 10,000 items
# served on loopback and stored in the project-local cluster (wall time,
# items stored per second, peak RSS), and the CPU an idle agg uses in 10 s.
#
#   bench/agg_bench.sh [build-dir]     (default: build)
#
# Uses a database "drumo_agg_bench" of the cluster managed by scripts/pg.sh,
# recreated on every run.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$repo/build}
[[ $build == /* ]] || build=$PWD/$build
drumo=$build/drumo
[[ -x $drumo ]] || { echo "agg_bench: $drumo not built" >&2; exit 1; }

"$repo/scripts/pg.sh" start
base=$("$repo/scripts/pg.sh" url)
psql=/usr/lib/postgresql/15/bin/psql
admin="${base/dbname=drumo/dbname=postgres}"
dburl="${base/dbname=drumo/dbname=drumo_agg_bench}"
"$psql" -X -q -d "$admin" -c "DROP DATABASE IF EXISTS drumo_agg_bench" -c "CREATE DATABASE drumo_agg_bench"
"$repo/scripts/migrate.sh" "$dburl" >/dev/null

python3 "$repo/bench/agg_bench.py" "$drumo" "$dburl"
