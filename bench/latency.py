"""Per-command latency and browse scaling, measured side by side.

  latency.py <drumo> <drumo_connect_only> <conninfo of an empty migrated database>

1. Wall time of `drumo users` and `drumo browse 10` against psql -c running
   the same statement on the same database, and against a process that only
   connects (the floor under every command). Medians of many runs.
2. `drumo browse 10` for a user following 10 feeds with 10,000 and with
   1,000,000 posts stored, and EXPLAIN ANALYZE of the browse statement at
   1,000,000 posts with and without the posts_published_at_idx index.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

drumo, connect_only, dburl = sys.argv[1:4]
PSQL = os.path.join(os.environ["DRUMO_PG_BIN"], "psql")
RUNS = 101

# The statements drumo sends, with their parameters written in.
USERS_SQL = "SELECT id, created_at, updated_at, name FROM users\n"
BROWSE_SQL = """SELECT 
  posts.id, 
  posts.created_at, 
  posts.updated_at, 
  posts.title, 
  posts.url, 
  posts.description, 
  posts.published_at, 
  posts.feed_id,
  feeds.name as feed_name
FROM posts
INNER JOIN feeds
  ON posts.feed_id = feeds.id
INNER JOIN follows
  ON posts.feed_id = follows.feed_id
WHERE follows.user_id = '{user}'
ORDER BY posts.published_at DESC, posts.title ASC
LIMIT 10
"""


def psql(*statements):
    """Runs each statement in turn in one session; their output, as text."""
    argv = [PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", dburl]
    for sql in statements:
        argv += ["-c", sql]
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def median_ms(*commands):
    """Median wall time of running each (argv, env) to completion, in
    milliseconds; the commands take turns so that they share the machine's
    ups and downs."""
    times = [[] for _ in commands]
    for _ in range(RUNS):
        for (argv, env), spent in zip(commands, times):
            begun = time.perf_counter()
            done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            spent.append((time.perf_counter() - begun) * 1000)
            if done.returncode != 0:
                raise RuntimeError(f"{argv} failed: {done.stderr.decode()}")
    return [statistics.median(spent) for spent in times]


home = tempfile.mkdtemp(prefix="drumo-latency-")
with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
    f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)
env = dict(os.environ, HOME=home)

psql("DELETE FROM users")
user = psql("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), 'bench') RETURNING id")
psql(f"""
INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://bench.example/' || i,
                         '{user}', NULL FROM generate_series(1, 10) i;
INSERT INTO follows SELECT gen_random_uuid(), now(), now(), '{user}', id FROM feeds;
""")


def fill_posts(total):
    """Adds posts, spread over the 10 feeds, until there are total; every
    three share a publication time."""
    have = int(psql("SELECT count(*) FROM posts"))
    psql(f"""
WITH f AS (SELECT array_agg(id ORDER BY url) AS ids FROM feeds)
INSERT INTO posts
SELECT gen_random_uuid(), now(), now(), 'Post number ' || i, 'http://bench.example/post/' || i,
       'Body of post ' || i,
       timestamptz '2020-01-01 00:00:00+00' + (i / 3) * interval '1 minute',
       f.ids[1 + i % 10]
FROM f, generate_series({have + 1}, {total}) i;
ANALYZE posts;
""")


def browse_ms():
    return median_ms(([drumo, "browse", "10"], env))[0]


fill_posts(10_000)
print(f"{'command':<16} {'drumo':>9} {'psql -c':>9} {'connect only':>13}  {'drumo/psql':>10}  goal")
for name, argv, sql in (("users", [drumo, "users"], USERS_SQL),
                        ("browse 10", [drumo, "browse", "10"], BROWSE_SQL.format(user=user))):
    ours, theirs, connect = median_ms((argv, env), ([PSQL, "-X", "-q", "-d", dburl, "-c", sql], None),
                                      ([connect_only, dburl], None))
    print(f"{name:<16} {ours:>7.1f}ms {theirs:>7.1f}ms {connect:>11.1f}ms  {ours / theirs:>9.2f}x  <= 1x")

small = browse_ms()
fill_posts(1_000_000)
large = browse_ms()
print(f"browse 10, 10 feeds: {small:.1f} ms at 10,000 posts, {large:.1f} ms at 1,000,000 posts: "
      f"{large / small:.2f}x (goal <= 1.5x)")

explain = "EXPLAIN (ANALYZE, COSTS OFF) " + BROWSE_SQL.format(user=user)
plan = psql(explain)
if "posts_published_at_idx" not in plan:
    raise RuntimeError("the browse statement does not read posts through posts_published_at_idx:\n" + plan)
without = psql("BEGIN", "DROP INDEX posts_published_at_idx", explain, "ROLLBACK")


def execution(plan_text):
    return next(line for line in plan_text.splitlines() if line.startswith("Execution Time"))


print(f"browse statement at 1,000,000 posts: with the index {execution(plan)}; without it {execution(without)}")
print("plan with the index:")
for line in plan.splitlines():
    print("    " + line)

# Posts without a publication time come first and are ordered among
# themselves by title, so browse sorts all of them.
psql("UPDATE posts SET published_at = NULL WHERE url LIKE '%00'", "ANALYZE posts")
print(f"browse 10 at 1,000,000 posts of which 1% have no publication time: {browse_ms():.1f} ms")
psql("DELETE FROM users")
