"""Whole scrape passes of the real drumo binary, under a pseudo-terminal,
against a loopback HTTP server: wall time, items per second beside the
decode-only rate of the same document, agg's CPU and peak RSS; the time from
q, pressed once the first post of a 10,000-item pass is saved, to the exit
(goal under 50 ms), with the stored posts checked against the lines; then
the CPU an idle agg uses in 10 s. Instead of these, "zone" times a pass of
10,000 items with the server's session zone Europe/Berlin beside the same
pass in UTC (every post read back carries three times in the session zone),
and "first" times a first pass of 1,000 and 10,000 new items beside its
baselines, taking turns within one run: drumo as it was before (a second
binary); a plain libpq client inserting the same rows one statement at a
time, and the same client pipelining them (drumo_store_bench plain); and
newsboat reloading the same document from loopback, with a url file, a
configuration and a cache of its own in a temporary directory.

  agg_bench.py <drumo> <conninfo of an empty migrated database> <drumo_decode_file>
               [zone | first <drumo before> <drumo_store_bench>]
"""

import collections
import http.server
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pty_agg

drumo, dburl, decode_file = sys.argv[1:4]
mode = sys.argv[4] if len(sys.argv) > 4 else "pass"
PSQL = os.path.join(os.environ["DRUMO_PG_BIN"], "psql")


def psql(sql):
    return subprocess.run([PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", dburl, "-c", sql],
                          check=True, capture_output=True, text=True).stdout.strip()


def feed_document(n):
    items = "".join(
        f"<item><title>Post number {i} of the bench feed</title>"
        f"<link>http://bench.example/{n}/{i}</link>"
        f"<description>Body of post {i}: some text &amp;amp; an entity.</description>"
        f"<pubDate>2024-05-01T10:{i // 60 % 60:02d}:{i % 60:02d}Z</pubDate></item>"
        for i in range(n))
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
            f"<title>bench</title><link>http://bench.example/</link><description>d</description>"
            f"{items}</channel></rss>").encode()


documents = {f"/feed{n}": feed_document(n) for n in (1, 1000, 10000)}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = documents.get(self.path, b"")
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

home = tempfile.mkdtemp(prefix="drumo-bench-")
with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
    f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)


def start_agg(interval, zone=None, binary=drumo):
    """drumo agg <interval> on a pseudo-terminal, with HOME set to the bench's."""
    env = dict(os.environ, HOME=home)
    if zone is not None:
        env["PGTZ"] = zone  # libpq sets the session's TimeZone from it
    return pty_agg.Agg(binary, interval, env)


def reset_feed(path):
    psql("DELETE FROM users")
    user = uuid.uuid4()
    psql(f"INSERT INTO users VALUES ('{user}', now(), now(), 'bench')")
    psql(f"INSERT INTO feeds VALUES ('{uuid.uuid4()}', now(), now(), 'bench', "
         f"'http://127.0.0.1:{port}{path}', '{user}', NULL)")


def decode_only(document):
    """Items per second of decoding document alone, as the pass decodes it."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(document)
        f.flush()
        out = subprocess.run([decode_file, f.name], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


Pass = collections.namedtuple("Pass", "wall cpu hwm from_exec")


def run_pass(n, zone=None, binary=drumo):
    """One agg pass over a fresh feed of n items: wall time from the
    "Fetching feed" line to the last item's line, CPU in that span, peak RSS,
    and the wall time from the start of the process to the last item's line."""
    reset_feed(f"/feed{n}")
    agg = start_agg("1h", zone, binary)
    begun = agg.read_until(lambda out: b"Fetching feed 'bench'\r\n" in out)
    cpu_begun = agg.cpu_ms()
    # The fetching line and one line per item.
    ended = agg.read_until(lambda out: agg.lines >= n + 1)
    cpu = agg.cpu_ms() - cpu_begun
    hwm = f"{agg.status_kb('VmHWM')} kB"
    agg.stop()
    if agg.out.count(b"  Saved post '") != n:
        raise RuntimeError("not every item was saved")
    stored = int(psql("SELECT count(*) FROM posts"))
    if stored != n:
        raise RuntimeError(f"{stored} posts stored, want {n}")
    return Pass(ended - begun, cpu, hwm, ended - agg.started)


def zone_figure(n=10000, runs=5):
    """Median pass wall time and CPU per session zone, the zones taking turns."""
    zones = ("UTC", "Europe/Berlin")
    walls = {z: [] for z in zones}
    cpus = {z: [] for z in zones}
    for _ in range(runs):
        for z in zones:
            wall, cpu, _, _ = run_pass(n, z)
            walls[z].append(wall)
            cpus[z].append(cpu)
    print(f"{'server zone':<14} {'pass wall':>10} {'agg CPU':>9}   (median of {runs}, {n} items)")
    for z in zones:
        print(f"{z:<14} {statistics.median(walls[z]) * 1000:>8.0f}ms {statistics.median(cpus[z]):>7.0f}ms")
    ratio = statistics.median(walls["Europe/Berlin"]) / statistics.median(walls["UTC"])
    print(f"Europe/Berlin / UTC: {ratio:.2f}x (goal <= 1.1x)")


def newsboat_reload(n):
    """Wall time of newsboat -x reload of /feed<n> into a fresh cache, from
    the start of the process to its end."""
    with tempfile.TemporaryDirectory(prefix="drumo-bench-newsboat-") as d:
        urls, config, cache = (os.path.join(d, f) for f in ("urls", "config", "cache.db"))
        with open(urls, "w") as f:
            f.write(f"http://127.0.0.1:{port}/feed{n}\n")
        open(config, "w").close()
        env = dict(os.environ, HOME=d, XDG_CONFIG_HOME=d, XDG_DATA_HOME=d)
        begun = time.monotonic()
        subprocess.run(["newsboat", "-x", "reload", "-u", urls, "-c", cache, "-C", config], env=env, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        wall = time.monotonic() - begun
        with sqlite3.connect(cache) as db:
            stored = db.execute("SELECT count(*) FROM rss_item").fetchone()[0]
        if stored != n:
            raise RuntimeError(f"newsboat stored {stored} items, want {n}")
    return wall


def plain_clients(store_bench, n):
    """Posts per second of the plain libpq client one statement at a time
    and pipelined, storing the rows of n items."""
    out = subprocess.run([store_bench, dburl, "plain", str(n)], check=True, capture_output=True, text=True).stdout
    single, pipelined = (float(x) for x in out.split())
    return single, pipelined


def first_pass(before, store_bench):
    """A first pass of n new items and its baselines, the runs taking turns;
    medians of items per second."""
    startup = statistics.median(newsboat_reload(1) for _ in range(5))
    print(f"newsboat reload of a 1-item document (its fixed cost): {startup * 1000:.0f} ms (median of 5)")
    print(f"{'items':>6} {'drumo pass':>11} {'from exec':>10} {'before':>8} {'b. exec':>8} {'1 by 1':>8} "
          f"{'pipelined':>10} {'newsboat':>9}   goals (drumo from exec / newsboat, drumo pass / 1 by 1)")
    for n, runs in ((1000, 7), (10000, 3)):
        rates = collections.defaultdict(list)
        for _ in range(runs):
            after = run_pass(n)
            rates["pass"].append(n / after.wall)
            rates["exec"].append(n / after.from_exec)
            old = run_pass(n, binary=before)
            rates["before"].append(n / old.wall)
            rates["before exec"].append(n / old.from_exec)
            single, pipelined = plain_clients(store_bench, n)
            rates["single"].append(single)
            rates["pipelined"].append(pipelined)
            rates["newsboat"].append(n / newsboat_reload(n))
        m = {k: statistics.median(v) for k, v in rates.items()}
        goal = 3 if n == 10000 else 2
        line = (f"{n:>6} {m['pass']:>9.0f}/s {m['exec']:>8.0f}/s {m['before']:>6.0f}/s {m['before exec']:>6.0f}/s "
                f"{m['single']:>6.0f}/s {m['pipelined']:>8.0f}/s {m['newsboat']:>7.0f}/s   "
                f"{m['exec'] / m['newsboat']:.2f}x newsboat (>= {goal}x; before {m['before exec'] / m['newsboat']:.2f}x)")
        if n == 10000:
            line += (f", {m['pass'] / m['single']:.2f}x 1 by 1 (>= 5x; before {m['before'] / m['single']:.2f}x), "
                     f"{m['pass'] / m['pipelined']:.2f}x pipelined")
        print(line + f"   (medians of {runs})")
        sys.stdout.flush()


if mode == "zone":
    zone_figure()
    psql("DELETE FROM users")
    sys.exit(0)

if mode == "first":
    first_pass(sys.argv[5], sys.argv[6])
    psql("DELETE FROM users")
    sys.exit(0)

print(f"{'items':>6} {'pass wall':>10} {'items/s':>9} {'decode only':>13} {'agg CPU':>9} {'peak RSS':>12}")
for n in (1000, 10000):
    wall, cpu, hwm, _ = run_pass(n)
    decoding = decode_only(documents[f"/feed{n}"])
    print(f"{n:>6} {wall * 1000:>8.0f}ms {n / wall:>9.0f} {decoding:>11.0f}/s {cpu:>7.0f}ms {hwm:>12}")

stops = []
for run in range(5):
    reset_feed("/feed10000")
    agg = start_agg("1h")
    agg.read_until(lambda out: b"  Saved post '" in out)
    pressed = time.monotonic()
    os.write(agg.fd, b"q")
    agg.read_until(lambda out: b"Stopping feed agg command\r\n" in out, 60)
    _, status = os.waitpid(agg.pid, 0)
    stops.append(time.monotonic() - pressed)
    os.close(agg.fd)
    saved = agg.out.count(b"  Saved post '")
    stored = int(psql("SELECT count(*) FROM posts"))
    if os.waitstatus_to_exitcode(status) != 0 or saved != stored:
        raise RuntimeError(f"stop: status {status}, {saved} saved lines, {stored} posts stored")
stops.sort()
print(f"q to exit during a 10,000-item pass: median {stops[2] * 1000:.1f} ms, worst {stops[-1] * 1000:.1f} ms "
      f"of 5 (goal < 50 ms); saved lines = stored posts every time")

psql("DELETE FROM users")
agg = start_agg("1h")
agg.read_until(lambda out: b"Failed to lookup next feed to fetch\r\n" in out)
time.sleep(0.5)
before = agg.cpu_ms()
time.sleep(10)
used = agg.cpu_ms() - before
agg.stop()
print(f"idle agg: {used:.3f} ms CPU in 10 s")
