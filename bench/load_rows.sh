#!/usr/bin/env bash
# Bulk rows for the benchmarks, made by the server itself (generate_series)
# in a migrated database. Each kind first empties the tables, so that the
# database then holds exactly the rows it names; the user "bench" is always
# among them, ready to be the current user.
#
#   bench/load_rows.sh <conninfo> feeds <n> [url prefix]
#       n feeds owned by "bench", every one fetched before, feed i at
#       i seconds ago, so the oldest (feed n) is the next to fetch; feed i's
#       URL is the prefix (default http://127.0.0.1:9/feed/, refused) and i.
#   bench/load_rows.sh <conninfo> users <n>
#       n users: "bench" and "user 2" to "user n".
#   bench/load_rows.sh <conninfo> owned-feeds <n>
#       the n users above and n feeds, feed i owned by user i.
#   bench/load_rows.sh <conninfo> posts <n>
#       10 feeds that "bench" owns and follows, and n posts spread over them,
#       every three sharing a publication time.
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: $0 <conninfo> feeds|users|owned-feeds|posts <n> [url prefix]" >&2
  exit 2
fi
conninfo=$1 kind=$2 n=$3
url=${4:-http://127.0.0.1:9/feed/}
[[ $n =~ ^[1-9][0-9]*$ ]] || { echo "load_rows.sh: <n> must be a positive number" >&2; exit 2; }

psql=/usr/lib/postgresql/15/bin/psql
[[ -x $psql ]] || psql=psql
run_sql() {
  PGOPTIONS="${PGOPTIONS:-} -c client_min_messages=warning" \
    "$psql" -X -q -v ON_ERROR_STOP=1 -v n="$n" -v url="$url" -d "$conninfo"
}

# User i has a fixed id made from i, so that feeds can name their owner
# without a join; user 1 is "bench".
users_sql='
INSERT INTO users
SELECT md5($$user$$ || i)::uuid, now(), now(), CASE WHEN i = 1 THEN $$bench$$ ELSE $$user $$ || i END
FROM generate_series(1, :n) i;
ANALYZE users;'

case $kind in
  feeds)
    run_sql <<SQL
TRUNCATE users, feeds, follows, posts;
INSERT INTO users VALUES (md5('user1')::uuid, now(), now(), 'bench');
INSERT INTO feeds
SELECT gen_random_uuid(), now(), now(), 'feed ' || i, :'url' || i, md5('user1')::uuid,
       now() - i * interval '1 second'
FROM generate_series(1, :n) i;
ANALYZE feeds;
SQL
    ;;
  users)
    run_sql <<SQL
TRUNCATE users, feeds, follows, posts;
$users_sql
SQL
    ;;
  owned-feeds)
    run_sql <<SQL
TRUNCATE users, feeds, follows, posts;
$users_sql
INSERT INTO feeds
SELECT gen_random_uuid(), now(), now(), 'feed ' || i, :'url' || i, md5('user' || i)::uuid, NULL
FROM generate_series(1, :n) i;
ANALYZE feeds;
SQL
    ;;
  posts)
    run_sql <<SQL
TRUNCATE users, feeds, follows, posts;
INSERT INTO users VALUES (md5('user1')::uuid, now(), now(), 'bench');
INSERT INTO feeds
SELECT gen_random_uuid(), now(), now(), 'feed ' || i, :'url' || i, md5('user1')::uuid, NULL
FROM generate_series(1, 10) i;
INSERT INTO follows SELECT gen_random_uuid(), now(), now(), md5('user1')::uuid, id FROM feeds;
WITH f AS (SELECT array_agg(id ORDER BY url) AS ids FROM feeds)
INSERT INTO posts
SELECT gen_random_uuid(), now(), now(), 'Post number ' || i, 'http://bench.example/post/' || i,
       'Body of post ' || i, timestamptz '2020-01-01 00:00:00+00' + (i / 3) * interval '1 minute',
       f.ids[1 + i % 10]
FROM f, generate_series(1, :n) i;
ANALYZE feeds, follows, posts;
SQL
    ;;
  *)
    echo "load_rows.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
