"""agg in continuous use: the six figures of an operator who leaves agg
running against a shared database, each measured on drumo as it is ("now")
and beside it on drumo as it was before ("before": the binary and schema of
the baseline commit, built by perf.sh), in the same run:

1. a pass over an unchanged 10,000-item feed beside the first pass over it:
   wall time, statements the server ran, WAL written, ERROR lines in the
   server log, dead rows left in posts; then the same posts stored without
   their dates, as a drumo that could not read them left them: the posts
   the next pass dates, and the figures of the pass after it;
2. a feed of 150 items without a link: posts stored by the first pass,
   "Skipping" lines on the next;
3. 4 aggs on one database, 200 feeds each taking 200 ms to answer, for 5 s:
   fetches, and those of a feed fetched already, beside one agg alone;
4. 10 passes over a 200,000-feed table: server sessions opened;
5. reset with 2,000 users, 100,000 feeds and a follow per user beside 20
   and 1,000;
6. agg with no terminal (standard input /dev/null): plain, and through the
   service's command line (drumo-pty), stopped by SIGTERM.

  steady.py <drumo-pty> <now: drumo> <conninfo> <before: drumo> <conninfo>

Each conninfo names an empty database migrated with that version's schema.
"""

import http.server
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pty_agg

drumo_pty = sys.argv[1]
versions = {"now": (sys.argv[2], sys.argv[3]), "before": (sys.argv[4], sys.argv[5])}
PSQL = os.path.join(os.environ["DRUMO_PG_BIN"], "psql")


def feed_document(items):
    body = "".join(f"<item><title>{t}</title><link>{link}</link><description>{d}</description>"
                   f"<pubDate>2024-05-01T10:00:00Z</pubDate></item>" for t, link, d in items)
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>t</title>"
            f"<link>http://bench.example/</link><description>d</description>{body}</channel></rss>").encode()


documents = {
    "/unchanged": feed_document((f"Post number {i}", f"http://bench.example/{i}", f"Body of post {i}")
                                for i in range(10000)),
    "/podcast": feed_document((f"Episode {i}", "", f"Show notes of episode {i}") for i in range(150)),
    "/empty": feed_document(()),
}
requests = []  # paths of the /slow/ requests, in order of arrival
requests_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/slow/"):
            with requests_lock:
                requests.append(self.path)
            time.sleep(0.2)
            body = documents["/empty"]
        else:
            body = documents.get(self.path, documents["/empty"])
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # an agg stopped while its fetch was answered

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base_url = f"http://127.0.0.1:{server.server_address[1]}"


def psql(dburl, *statements):
    argv = [PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", dburl]
    for sql in statements:
        argv += ["-c", sql]
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def make_home(dburl):
    home = tempfile.mkdtemp(prefix="drumo-steady-")
    with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
        f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)
    return home


def start_agg(drumo, home, interval):
    """drumo agg <interval> on a pseudo-terminal, with HOME set to home."""
    return pty_agg.Agg(drumo, interval, dict(os.environ, HOME=home))


def reset_feeds(dburl, paths):
    """alice as the only user, owning one feed per path."""
    psql(dburl, "DELETE FROM users")
    user = uuid.uuid4()
    values = ",".join(f"('{uuid.uuid4()}', now(), now(), '{p}', '{base_url}{p}', '{user}', NULL)" for p in paths)
    psql(dburl, f"INSERT INTO users VALUES ('{user}', now(), now(), 'bench')",
         f"INSERT INTO feeds VALUES {values}")


def one_pass(drumo, home, items):
    """One pass of a fresh agg over the only feed: wall time from its
    "Fetching feed" line to its last item line, and its output."""
    agg = start_agg(drumo, home, "1h")
    begun = agg.read_until(lambda out: b"Fetching feed '" in out)
    ended = agg.read_until(lambda out: out.count(b"\r\n") >= items + 1)
    agg.stop()
    return ended - begun, agg.out


def server_log(dburl):
    return os.path.join(psql(dburl, "SHOW data_directory"), "server.log")


def settled_stats(dburl):
    """Current WAL position, the server log's size and posts' dead rows, once
    the backends have reported their statistics."""
    time.sleep(1.5)
    lsn, dead = psql(dburl, "SELECT pg_current_wal_lsn() || ' ' || coalesce((SELECT n_dead_tup FROM "
                            "pg_stat_user_tables WHERE relname = 'posts'), 0)").split()
    return lsn, os.path.getsize(server_log(dburl)), int(dead)


def costs(dburl, run):
    """What run() returns, and the WAL, ERROR lines in the server log and dead
    rows in posts that it left."""
    lsn, log_size, dead = settled_stats(dburl)
    result = run()
    lsn2, _, dead2 = settled_stats(dburl)
    wal = int(psql(dburl, f"SELECT pg_wal_lsn_diff('{lsn2}', '{lsn}')"))
    with open(server_log(dburl), "rb") as f:
        f.seek(log_size)
        errors = sum(1 for line in f if b"ERROR:" in line)
    return result, wal, errors, dead2 - dead


def unchanged_feed(drumo, dburl, home):
    """The first pass over the feed and the next one: their wall times, and
    the WAL, ERROR lines and dead rows of the next one."""
    reset_feeds(dburl, ["/unchanged"])
    # Dead rows are counted from none, and no vacuum removes them meanwhile.
    psql(dburl, "ALTER TABLE posts SET (autovacuum_enabled = false)", "VACUUM posts")
    first, _ = one_pass(drumo, home, 10000)
    (second, out), wal, errors, dead = costs(dburl, lambda: one_pass(drumo, home, 10000))
    skipped = out.count(b"  Skipping saving post '")
    if skipped != 10000:
        raise RuntimeError(f"the unchanged pass skipped {skipped} of 10000 items")
    return first, second, wal, errors, dead


def logged_pass(drumo, dburl, home, items):
    """One pass with every statement logged, parameters left out: the names
    of the statements the server ran for it, in order."""
    db = psql(dburl, "SELECT current_database()")
    psql(dburl, f"ALTER DATABASE {db} SET log_statement = 'all'", f"ALTER DATABASE {db} SET log_parameter_max_length = 0")
    log = server_log(dburl)
    size = os.path.getsize(log)
    try:
        one_pass(drumo, home, items)
    finally:
        psql(dburl, f"ALTER DATABASE {db} RESET log_statement", f"ALTER DATABASE {db} RESET log_parameter_max_length")
    with open(log, "rb") as f:
        f.seek(size)
        # drumo's statements begin with their "-- name: " line.
        return [line.split(b"-- name: ", 1)[1].split()[0].decode() for line in f if b": -- name: " in line]


def pass_figures(drumo, dburl, home, items):
    """A pass with every statement logged: its statements, WAL, ERROR lines
    and dead rows left in posts."""
    names, wal, errors, dead = costs(dburl, lambda: logged_pass(drumo, dburl, home, items))
    return f"{len(names)} statements ({', '.join(summary(names))}); WAL {wal:,} bytes; {errors} ERROR lines; " \
           f"{dead} dead rows"


def summary(names):
    """Runs of one statement name as name, or name x count."""
    runs = []
    for name in names:
        if runs and runs[-1][0] == name:
            runs[-1][1] += 1
        else:
            runs.append([name, 1])
    return [name if n == 1 else f"{name} x{n:,}" for name, n in runs]


def undated_posts(drumo, dburl, home):
    """The feed's posts stored without their dates: the posts the next pass
    dates, and the figures of the pass after it."""
    psql(dburl, "UPDATE posts SET published_at = NULL", "VACUUM posts")
    one_pass(drumo, home, 10000)
    dated = psql(dburl, "SELECT count(*) FROM posts WHERE published_at IS NOT NULL")
    return f"{dated} of 10,000 dated by one pass; the next: {pass_figures(drumo, dburl, home, 10000)}"


def unchanged_feeds(runs=3):
    """The versions take turns, so that neither alone meets a cold cluster
    (new WAL segments, for one); median times, the last run's other figures."""
    results = {v: [] for v in versions}
    for _ in range(runs):
        for v, (drumo, dburl) in versions.items():
            results[v].append(unchanged_feed(drumo, dburl, homes[v]))
    for v, runs_of in results.items():
        first = statistics.median(r[0] for r in runs_of)
        second = statistics.median(r[1] for r in runs_of)
        _, _, wal, errors, dead = runs_of[-1]
        print(f"  {v:<7}{second:5.2f} s, {second / first:.2f}x the first pass ({first:.2f} s), median of "
              f"{len(runs_of)}; WAL {wal:,} bytes; {errors} ERROR lines; {dead} dead rows", flush=True)
    # The statements apart, as logging them all costs time.
    for v, (drumo, dburl) in versions.items():
        print(f"  {v:<7}one more pass: {pass_figures(drumo, dburl, homes[v], 10000)}", flush=True)
    for v, (drumo, dburl) in versions.items():
        print(f"  {v:<7}undated: {undated_posts(drumo, dburl, homes[v])}", flush=True)


def linkless_feed(drumo, dburl, home):
    reset_feeds(dburl, ["/podcast"])
    _, first = one_pass(drumo, home, 150)
    _, second = one_pass(drumo, home, 150)
    stored = psql(dburl, "SELECT count(*) FROM posts")
    return (f"{stored} stored ({first.count(b'  Saved post ')} Saved lines), "
            f"then {second.count(b'  Skipping saving post ')} Skipping lines")


def shared_feeds(drumo, dburl, home, aggs, seconds=5.0):
    """Fetches in the window, and how many of them fetched a feed again."""
    reset_feeds(dburl, [f"/slow/{i}" for i in range(200)])
    with requests_lock:
        requests.clear()
    running = [start_agg(drumo, home, "10ms") for _ in range(aggs)]
    time.sleep(seconds)
    with requests_lock:
        fetched = list(requests)
    for agg in running:
        agg.stop(b"TERM")
    return len(fetched), len(fetched) - len(set(fetched))


def sessions_of_passes(drumo, dburl, home, passes=10):
    psql(dburl, "DELETE FROM users")
    user = "00000000-0000-4000-8000-000000000001"
    psql(dburl, f"INSERT INTO users VALUES ('{user}', now(), now(), 'bench')",
         "INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, "
         f"'{base_url}/empty?' || i, '{user}', timestamptz '2024-01-01' + i * interval '1 second' "
         "FROM generate_series(1, 200000) i", "ANALYZE feeds")
    # One session of psql reads the count before and after; so it counts none
    # of its own.
    reader = subprocess.Popen([PSQL, "-X", "-q", "-tA", "-d", dburl], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)

    def sessions():
        time.sleep(1.5)
        reader.stdin.write("SELECT sessions FROM pg_stat_database WHERE datname = current_database();\n")
        reader.stdin.flush()
        return int(reader.stdout.readline())

    before = sessions()
    agg = start_agg(drumo, home, "100ms")
    agg.read_until(lambda out: out.count(b"Fetching feed '") >= passes)
    agg.stop()
    opened = sessions() - before
    reader.stdin.close()
    reader.wait()
    return f"{opened} sessions"


def reset_time(drumo, dburl, home, users, feeds):
    psql(dburl, "DELETE FROM users")
    uid = "('00000000-0000-4000-8000-' || lpad(to_hex({}), 12, '0'))::uuid"
    psql(dburl,
         f"INSERT INTO users SELECT {uid.format('i')}, now(), now(), 'user ' || i FROM generate_series(1, {users}) i",
         f"INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://f.example/' || i, "
         f"{uid.format(f'1 + i % {users}')}, NULL FROM generate_series(1, {feeds}) i",
         "INSERT INTO follows SELECT DISTINCT ON (user_id) gen_random_uuid(), now(), now(), user_id, id FROM feeds",
         "VACUUM ANALYZE users", "VACUUM ANALYZE feeds", "VACUUM ANALYZE follows")
    begun = time.monotonic()
    subprocess.run([drumo, "reset"], env=dict(os.environ, HOME=home), check=True, capture_output=True)
    return time.monotonic() - begun


def no_terminal(drumo, dburl, home, through_pty):
    reset_feeds(dburl, ["/podcast"])
    argv = ([drumo_pty] if through_pty else []) + [drumo, "agg", "1m"]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, HOME=home))
    out = b""
    if through_pty:
        while out.count(b"\n") < 151:
            out += os.read(proc.stdout.fileno(), 65536)
        proc.send_signal(signal.SIGTERM)
    out += proc.stdout.read()
    status = proc.wait()
    lines = out.decode().splitlines()
    returns = out.count(b"\r")
    summary = f"exit {status}, {len(lines)} lines, {returns} carriage returns: {lines[0]!r}"
    if len(lines) > 1:
        summary += f" ... {lines[-1]!r}"
    return summary


homes = {v: make_home(dburl) for v, (_, dburl) in versions.items()}


def each(fn):
    for v, (drumo, dburl) in versions.items():
        print(f"  {v:<7}{fn(drumo, dburl, homes[v])}", flush=True)


print("1. a pass over an unchanged 10,000-item feed (goal <= 0.10x, <= 3 statements, WAL of the marking only, "
      "0 ERROR lines, 0 dead rows; undated: all dated, then the same)")
unchanged_feeds()
print("2. 150 items without a link (goal: 150 stored, then 150 Skipping)")
each(linkless_feed)
print("3. aggs on one database, 200 feeds answering in 200 ms, 5 s (goal: no feed twice, >= 3.5x one agg)")


def shared(drumo, dburl, home):
    alone, _ = shared_feeds(drumo, dburl, home, 1)
    fetched, again = shared_feeds(drumo, dburl, home, 4)
    return f"4 aggs: {fetched} fetches, {again} of a feed fetched already; 1 agg: {alone}; {fetched / alone:.2f}x"


each(shared)
print("4. 10 passes over 200,000 feeds (goal <= 2 sessions)")
each(sessions_of_passes)
print("5. reset, 2,000 users / 100,000 feeds beside 20 / 1,000 (goal <= 200x)")


def reset(drumo, dburl, home):
    small = reset_time(drumo, dburl, home, 20, 1000)
    large = reset_time(drumo, dburl, home, 2000, 100000)
    return f"{large:.3f} s beside {small:.3f} s: {large / small:.0f}x"


each(reset)
print("6. agg with no terminal (standard input /dev/null)")
drumo_now, dburl_now = versions["now"]
print(f"  plain    {no_terminal(drumo_now, dburl_now, homes['now'], False)}")
print(f"  service  {no_terminal(drumo_now, dburl_now, homes['now'], True)}")
for _, dburl in versions.values():
    psql(dburl, "DELETE FROM users")
