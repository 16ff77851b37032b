#!/usr/bin/env bash
# Applies sql/schema/*.sql in order to the database named by a libpq
# connection string (keyword or URL form). Each file runs in one transaction
# together with its entry in schema_migrations, so a file is applied once:
# running the script again changes nothing.
#
# Installed, the schema sits beside this script (share/drumo/sql/schema); in
# the source tree it is <repo>/sql/schema.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <conninfo>" >&2
  exit 2
fi
conninfo=$1
here="$(cd "$(dirname "$0")" && pwd)"
schema_dir=$here/sql/schema
[[ -d $schema_dir ]] || schema_dir="$(dirname "$here")/sql/schema"

# The newest installed client of Debian's PostgreSQL packages, else psql
# from PATH; any version can apply the schema.
psql=$(ls -d /usr/lib/postgresql/*/bin/psql 2>/dev/null | sort -t/ -k5,5n | tail -n1)
[[ -n $psql ]] || psql=psql
export PGOPTIONS="${PGOPTIONS:-} -c client_min_messages=warning"
run_psql() { "$psql" -X -q -v ON_ERROR_STOP=1 -d "$conninfo" "$@"; }

run_psql -c "CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  applied_at TIMESTAMPTZ NOT NULL DEFAULT now()
)"

for file in "$schema_dir"/*.sql; do
  version=$(basename "$file" .sql)
  applied=$(run_psql -tA -v version="$version" <<<"SELECT 1 FROM schema_migrations WHERE version = :'version'")
  [[ -n $applied ]] && continue
  run_psql -1 -v version="$version" -f "$file" \
    -f <(echo "INSERT INTO schema_migrations (version) VALUES (:'version');")
  echo "applied $version"
done
