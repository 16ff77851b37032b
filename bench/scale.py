"""Costs as the tables grow, each figure beside its baseline, on the real
drumo binary:

1. The agg pass lookup (GetNextFeedToFetch, from the start of `drumo agg` to
   its "Fetching feed" line, the feed answered by a loopback server) at 1,000
   and at 1,000,000 feeds, with agg's peak RSS.
2. `drumo feeds` at 100,000 feeds beside psql reading the same rows (the
   feeds joined with their owners), with every feed its own owner, with the
   feeds owned by 1,000 users (few people add many feeds) and with one owner
   of them all. psql runs the join twice: as drumo's statement, and as a
   plain LEFT JOIN, which the server may run as a hash join (that keeps no
   order, and is the cheapest way to the same rows). `drumo users` at
   100,000 users beside psql reading the names. Given a second drumo binary
   (an earlier build), each of these runs it too, in the same turns, and
   prints its figures beside.
3. Peak RSS of `drumo feeds`, `drumo users` and `drumo browse 1000000` at
   1,000 and at 100,000 rows.

  scale.py <drumo> <conninfo of an empty migrated database> [<drumo before>]

Times are medians of several runs; the commands being compared take turns.
"""

import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pty_agg

drumo, dburl = sys.argv[1:3]
before = sys.argv[3] if len(sys.argv) > 3 else None
PSQL = os.path.join(os.environ["DRUMO_PG_BIN"], "psql")
# drumo's statement for `feeds` (GetAllFeedsWithOwners), and the plain join.
FEEDS_SQL = ("SELECT feeds.id, feeds.created_at, feeds.updated_at, feeds.name, feeds.url, feeds.user_id,\n"
             "  feeds.last_fetched_at, coalesce(owner.name, 'Unknown') AS user_name\nFROM feeds\n"
             "LEFT JOIN LATERAL (SELECT users.name FROM users WHERE users.id = feeds.user_id LIMIT 1) AS owner ON true\n")
BENCH_USER = "(SELECT id FROM users WHERE name = 'bench')"
JOIN_SQL = ("SELECT feeds.id, feeds.created_at, feeds.updated_at, feeds.name, feeds.url, feeds.user_id, "
            "feeds.last_fetched_at, users.name FROM feeds LEFT JOIN users ON users.id = feeds.user_id")
USERS_SQL = "SELECT name FROM users"

EMPTY_FEED = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
              b"<title>t</title><link>http://bench.example/</link><description>d</description></channel></rss>")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(EMPTY_FEED)))
        self.end_headers()
        self.wfile.write(EMPTY_FEED)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
feed_base = f"http://127.0.0.1:{server.server_address[1]}/feed/"

home = tempfile.mkdtemp(prefix="drumo-scale-")
with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
    f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)
env = dict(os.environ, HOME=home)


def psql(*statements):
    """Runs each statement in turn in one session; their output, as text."""
    argv = [PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", dburl]
    for sql in statements:
        argv += ["-c", sql]
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def count(table):
    return int(psql(f"SELECT count(*) FROM {table}"))


# Rows are generated on the server. Identifiers are random (version 4
# UUIDs), as drumo draws them, so the rows' order on disk, their ids' order
# and their owners' order have nothing to do with each other. Users and
# feeds are numbered in their names ('user 0000042', 'feed 42'); a user is
# found by its number through the unique index on names. Foreign keys are
# not checked while loading (session_replication_role), and the feeds'
# secondary indexes are built once after a large load instead of row by row.
def user_id(expr):
    return f"(SELECT id FROM users WHERE name = 'user ' || lpad(({expr})::text, 7, '0'))"


def grow_users(total):
    """Users numbered 0 to total - 1 (the bench user is not counted)."""
    have = count("users") - 1
    psql(f"INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || lpad(i::text, 7, '0') "
         f"FROM generate_series({have}, {total - 1}) i", "ANALYZE users")


def grow_feeds(total, users):
    have = count("feeds")
    rebuild = total - have > 100_000
    drop = ["DROP INDEX feeds_last_fetched_at_idx", "ALTER TABLE feeds DROP CONSTRAINT feeds_url_key"]
    build = ["ALTER TABLE feeds ADD CONSTRAINT feeds_url_key UNIQUE (url)",
             "CREATE INDEX feeds_last_fetched_at_idx ON feeds (last_fetched_at ASC NULLS FIRST)"]
    insert = (f"INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || j, '{feed_base}' || j, "
              f"{user_id(f'j % {users}')}, now() - random() * interval '30 days' "
              f"FROM generate_series({have + 1}, {total}) j")
    psql("SET session_replication_role = replica", "SET maintenance_work_mem = '256MB'", "BEGIN",
         *(drop if rebuild else []), insert, *(build if rebuild else []), "COMMIT", "ANALYZE feeds")


def grow_posts(total):
    """Posts spread over the ten feeds the bench user follows."""
    have = count("posts")
    psql("SET session_replication_role = replica",
         f"INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'Post number ' || i, "
         f"'http://bench.example/post/' || i, 'Body of post ' || i, "
         f"timestamptz '2020-01-01 00:00:00+00' + i * interval '1 minute', followed.ids[1 + i % 10] "
         f"FROM generate_series({have + 1}, {total}) i, "
         f"(SELECT array_agg(feed_id ORDER BY feed_id) AS ids FROM follows WHERE user_id = {BENCH_USER}) followed",
         "ANALYZE posts")


def run(argv, environ=None):
    """Runs argv to its end with its output discarded: wall seconds and peak
    RSS in kB. The peak comes from GNU time: a child of this process would
    count the Python image it was forked from."""
    begun = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=environ, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - begun
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed: {done.stderr}")
    return wall, int(done.stderr.split()[-1])


def measure(*commands):
    """For each (argv, env): median wall seconds and the largest peak RSS over
    several runs, the commands taking turns; fewer runs for slow commands."""
    walls = [[] for _ in commands]
    rss = [0 for _ in commands]
    runs = 7
    i = 0
    while i < runs:
        for k, (argv, environ) in enumerate(commands):
            wall, peak = run(argv, environ)
            walls[k].append(wall)
            rss[k] = max(rss[k], peak)
        if i == 0 and max(w[0] for w in walls) > 2:
            runs = 3
        i += 1
    return [(statistics.median(w), r) for w, r in zip(walls, rss)]


def lookup():
    """Seconds from starting `drumo agg 1h` to its "Fetching feed" line, and
    the peak RSS in kB by then."""
    agg = pty_agg.Agg(drumo, "1h", env)
    found = agg.read_until(lambda out: b"Fetching feed '" in out)
    wall = found - agg.started
    peak = agg.status_kb("VmHWM")
    time.sleep(0.3)  # the rest of the pass: fetching the empty feed and marking it
    agg.stop()
    if b"Failed to lookup" in agg.out:
        raise RuntimeError(agg.out[-300:])
    return wall, peak


def lookups(runs=5):
    results = [lookup() for _ in range(runs)]
    return statistics.median(w for w, _ in results), max(p for _, p in results)


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def ratio(a, b):
    return f"{a / b:.2f}x"


def beside_psql(command, *statements):
    """The command (and the earlier build's) beside psql running each
    statement, in turns: [(drumo wall, RSS), (psql wall, RSS) per statement,
    (before wall, RSS)?]."""
    commands = [([drumo, command], env)]
    commands += [([PSQL, "-X", "-q", "-tA", "-d", dburl, "-c", sql], None) for sql in statements]
    if before:
        commands.append(([before, command], env))
    return measure(*commands)


def set_owners(users):
    """Gives feed j the owner j % users."""
    psql("SET session_replication_role = replica",
         f"UPDATE feeds SET user_id = {user_id(f'substr(feeds.name, 6)::int % {users}')}", "VACUUM ANALYZE feeds")


psql("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), 'bench')")
grow_users(1_000)
grow_feeds(1_000, 1_000)
psql(f"INSERT INTO follows SELECT gen_random_uuid(), now(), now(), {BENCH_USER}, id FROM feeds "
     "WHERE name IN ('feed 1', 'feed 2', 'feed 3', 'feed 4', 'feed 5', 'feed 6', 'feed 7', 'feed 8', 'feed 9', "
     "'feed 10')")
grow_posts(1_000)

FEEDS = ([drumo, "feeds"], env)
USERS = ([drumo, "users"], env)
BROWSE = ([drumo, "browse", "1000000"], env)
small = {name: measure(cmd)[0] for name, cmd in (("feeds", FEEDS), ("users", USERS), ("browse 1000000", BROWSE))}
small_lookup = lookups()

grow_users(100_000)
grow_feeds(100_000, 100_000)
grow_posts(100_000)
# Each figure: its name, the command beside psql and the goal for the
# command's time over psql's.
figures = [("feeds, 100,000 feeds, each its own owner", beside_psql("feeds", FEEDS_SQL, JOIN_SQL), 1.3)]
feeds_large = figures[0][1][0]
set_owners(1_000)
figures.append(("feeds, 100,000 feeds, 1,000 owners", beside_psql("feeds", FEEDS_SQL, JOIN_SQL), 1.3))
set_owners(1)
figures.append(("feeds, 100,000 feeds, one owner", beside_psql("feeds", FEEDS_SQL, JOIN_SQL), 1.3))
set_owners(100_000)
users_figures = beside_psql("users", USERS_SQL)
figures.append(("users, 100,000 users", users_figures, 1.5))
large = {"feeds": feeds_large, "users": users_figures[0], "browse 1000000": measure(BROWSE)[0]}

# For feeds, psql's time is that of drumo's statement, and "join" that of
# the plain join.
print(f"{'command':<42} {'drumo':>8} {'psql':>8} {'drumo/psql':>11}  {'goal':<7} {'join':>8} {'drumo/join':>11}" +
      (f" {'before':>8} {'before/psql':>12} {'before/join':>12}" if before else ""))
for name, results, goal in figures:
    (wall, _), (psql_wall, _), *rest = results
    join_wall = rest.pop(0)[0] if name.startswith("feeds") else None
    line = f"{name:<42} {wall:>7.3f}s {psql_wall:>7.3f}s {ratio(wall, psql_wall):>11}  <= {goal}x"
    line += f" {join_wall:>7.3f}s {ratio(wall, join_wall):>11}" if join_wall else f" {'':>8} {'':>11}"
    if rest:
        was = rest[0][0]
        line += f" {was:>7.3f}s {ratio(was, psql_wall):>12}"
        line += f" {ratio(was, join_wall):>12}" if join_wall else ""
    print(line)
print()
print(f"{'command':<16} {'1,000 rows':>20} {'100,000 rows':>20} {'RSS ratio':>10}  goal")
for name in small:
    (sw, sr), (lw, lr) = small[name], large[name]
    print(f"{name:<16} {sw:>8.3f}s {mb(sr):>10} {lw:>8.3f}s {mb(lr):>10} {ratio(lr, sr):>10}  <= 1.5x")

grow_feeds(1_000_000, 100_000)
plan = psql("EXPLAIN SELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM feeds "
            "ORDER BY last_fetched_at ASC NULLS FIRST").splitlines()[0]
large_lookup = lookups()
print()
print(f"agg pass lookup to 'Fetching feed': {small_lookup[0] * 1000:.1f} ms at 1,000 feeds, "
      f"{large_lookup[0] * 1000:.1f} ms at 1,000,000 feeds: {ratio(large_lookup[0], small_lookup[0])} "
      "(goal <= 1.5x)")
print(f"agg peak RSS: {mb(small_lookup[1])} at 1,000 feeds, {mb(large_lookup[1])} at 1,000,000 feeds "
      "(goal <= 40 MB)")
print(f"server plan at 1,000,000 feeds: {plan.strip()}")
psql("TRUNCATE users CASCADE")
