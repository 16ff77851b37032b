"""A fleet of aggs on two machines through the faults a fleet lives through.

The machines and the database server are network namespaces (bench/netns.sh,
made and removed by perf.sh): 8 aggs on each machine (--aggs 16) at a 1 ms
interval reach the server over their machine's own link, and fetch from an
HTTP server on their machine's loopback (drumo_fleet_server --item: one new
item in every answer, so every pass stores a post) that both machines reach
at the same URLs. Every agg's lines are stamped with the time they arrive.
A fetch lasts from its "Fetching feed" line to the last line of its pass;
two fetches of one feed by two aggs overlap when those spans meet while both
aggs live. Each run has a fresh copy of the version's --feeds feeds.

What runs (--parts, default all three):
- walk: one agg, and --aggs aggs half on each machine, at 0 ms one-way delay
  (the veth link) and at 0.5 ms (drumo_delay_proxy on each machine, to the
  server's socket), each without and with one transaction held open in
  another database for the whole run (BEGIN; SELECT txid_current(); then
  idle): fetches per second, the ratio to linear (one agg's rate at that
  delay times the aggs), the claim's mean and max time at the server and
  the blocks it reads (pg_stat_statements), the marking's mean;
- faults: each on a fleet that has run --window seconds, then watched until
  --after seconds past the fault's end:
    kill     SIGKILL of the aggs of machine m2;
    restart  pg_ctl restart -m immediate;
    stop     SIGSTOP of the postmaster and every backend, SIGCONT --stop s later;
    cut      machine m1's link to the server down for --cut s, then up;
    crashes  --crashes times, --crash-every s apart, SIGKILL of one agg's
             backend: the server's own crash and recovery, which ends every
             session and loses the commits not yet on disk;
  and for each: fetches per second and the ratio to linear before the fault
  and over the last 30 s, feeds fetched by two live aggs at once, feeds
  fetched more than once, the failure lines by kind and when they came,
  the time until every agg it hit fetches again (for kill: until the feeds
  the killed aggs held are fetched by another), claims left --after s past
  the fault (fetch_claimed_until in the future, no live pass fetching the
  feed), and server connections then;
- small: --small-aggs aggs at --small-interval over 300 feeds for
  --small-seconds, the feeds table's dead rows and autovacuum count every
  --small-every seconds.

Every version named runs every part, one after the other on the same
cluster (a private one in the database's namespace, pg_stat_statements
preloaded, removed at the end).

  faults.py [options] <drumo-pty> <drumo_fleet_server> <drumo_delay_proxy> <netns tag> NAME=DRUMO[:TREE]...

TREE is the source tree whose scripts/migrate.sh and sql/schema give that
version's schema (default: this tree).
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import bench_cluster

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)

p = argparse.ArgumentParser(usage=__doc__.rsplit("\n\n", 2)[-2].strip())
p.add_argument("drumo_pty")
p.add_argument("server_bin")
p.add_argument("proxy_bin")
p.add_argument("tag")
p.add_argument("versions", nargs="+", metavar="NAME=DRUMO[:TREE]")
p.add_argument("--parts", default="walk,faults,small")
p.add_argument("--faults", default="kill,restart,stop,cut,crashes")
p.add_argument("--feeds", type=int, default=1_000_000)
p.add_argument("--aggs", type=int, default=16)
p.add_argument("--warm-up", type=float, default=4.0)
p.add_argument("--window", type=float, default=10.0, help="seconds measured before a fault")
p.add_argument("--walk-window", type=float, default=15.0, help="seconds measured per walk run")
p.add_argument("--after", type=float, default=90.0, help="seconds watched after a fault's end")
p.add_argument("--stop", type=float, default=60.0, help="seconds the server is stopped")
p.add_argument("--cut", type=float, default=30.0, help="seconds machine m1 is cut off")
p.add_argument("--crashes", type=int, default=5)
p.add_argument("--crash-every", type=float, default=6.0)
p.add_argument("--small-aggs", type=int, default=3)
p.add_argument("--small-interval", default="100ms")
p.add_argument("--small-seconds", type=float, default=180.0)
p.add_argument("--small-every", type=float, default=10.0)
p.add_argument("--keep", action="store_true", help="keep the work directory (the aggs' logs, the cluster)")
opts = p.parse_args()

versions = {}
for entry in opts.versions:
    name, _, rest = entry.partition("=")
    drumo, _, tree = rest.partition(":")
    versions[name] = (os.path.abspath(drumo), os.path.abspath(tree or root))

USERS = 10
SMALL_FEEDS = 300
HTTP_PORT = 18080
DB_PORT = 5432
# The seconds before the check that "after" rates are measured over.
TAIL = min(30.0, opts.after / 2)
CLAIM = "(query LIKE '%GetNextFeedToFetch%' OR query LIKE '%SKIP LOCKED%')"
MARK = "query LIKE '%MarkFeedAsFetched%'"
MACHINES = ("m1", "m2")

work = tempfile.mkdtemp(prefix="drumo-faults-")
os.chmod(work, 0o755)
pgdir = os.path.join(work, "pg")
pg_env = dict(os.environ, DRUMO_PGDIR=pgdir)
pg_sh = os.path.join(root, "scripts", "pg.sh")
PG_BIN = os.environ.get("DRUMO_PG_BIN") or subprocess.run(
    [pg_sh, "bin"], check=True, capture_output=True, text=True).stdout.strip()
PSQL = os.path.join(PG_BIN, "psql")
netns_sh = os.path.join(here, "netns.sh")


def ns(machine):
    return ["ip", "netns", "exec", f"{opts.tag}-{machine}"]


def as_server(argv):
    return ["runuser", "-u", "postgres", "--"] + argv


def conninfo(db):
    return f"host={pgdir} port={DB_PORT} user=postgres dbname={db}"


def psql(db, *statements, check=True):
    argv = [PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", conninfo(db)]
    for sql in statements:
        argv += ["-c", sql]
    r = subprocess.run(argv, check=check, capture_output=True, text=True,
                       env=dict(os.environ, PGOPTIONS="-c client_min_messages=warning"))
    return r.stdout.strip() if r.returncode == 0 else None


def wait_ready(limit=120.0):
    """Waits until the server answers a statement again; seconds waited."""
    begun = time.time()
    while psql("postgres", "SELECT 1", check=False) is None:
        if time.time() - begun > limit:
            raise RuntimeError("the server did not come back")
        time.sleep(0.05)
    return time.time() - begun


def start_cluster():
    # The server listens on its end of each machine's link.
    bench_cluster.init(pg_sh, pg_env, pgdir, conf="listen_addresses = '10.231.1.1,10.231.2.1'\n",
                       hba="host all all 10.231.0.0/16 trust\n")
    subprocess.run(ns("db") + [pg_sh, "start"], check=True, env=pg_env)
    psql("postgres", "CREATE EXTENSION pg_stat_statements")


def make_template(db, tree, feeds):
    """A database of tree's schema with that many feeds."""
    psql("postgres", f"CREATE DATABASE {db}")
    subprocess.run([os.path.join(tree, "scripts", "migrate.sh"), conninfo(db)], check=True,
                   stdout=subprocess.DEVNULL)
    bench_cluster.load_feeds(psql, db, USERS, feeds, f"http://127.0.0.1:{HTTP_PORT}/feed/")


def fresh_copy(template):
    db = "faults_run"
    psql("postgres", f"DROP DATABASE IF EXISTS {db} WITH (FORCE)",
         f"CREATE DATABASE {db} TEMPLATE {template} STRATEGY FILE_COPY")
    psql(db, "SELECT pg_prewarm(oid) FROM pg_class WHERE relname = 'feeds' "
             "OR oid IN (SELECT indexrelid FROM pg_index WHERE indrelid = 'feeds'::regclass)")
    return db


def server_pids():
    """The postmaster's process id and those of its children."""
    with open(os.path.join(pgdir, "postmaster.pid")) as f:
        master = f.readline().strip()
    return [int(master)] + children_of(master)


def children_of(parent):
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[1] == parent:
                    pids.append(int(pid))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return pids


class Agg:
    """One agg under drumo-pty on a machine; its lines, stamped, go to log."""

    def __init__(self, machine, index, drumo, home, interval):
        self.machine, self.log = machine, os.path.join(home, f"agg{index}.log")
        self.died = None  # when it was killed
        with open(self.log, "wb") as out:
            self.pty = subprocess.Popen(ns(machine) + [opts.drumo_pty, drumo, "agg", interval],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=dict(os.environ, HOME=home))
            self.stamp = subprocess.Popen(
                ["perl", "-MTime::HiRes=time", "-ne", 'BEGIN { $| = 1 } printf "%.6f %s", time, $_'],
                stdin=self.pty.stdout, stdout=out)
        self.pty.stdout.close()

    def kill(self):
        """SIGKILL of the agg and of drumo-pty, the agg first."""
        for pid in children_of(str(self.pty.pid)) + [self.pty.pid]:
            os.kill(pid, signal.SIGKILL)
        self.died = time.time()

    def end(self):
        if self.died is None:
            # SIGTERM, as a service manager stops an agg; drumo-pty passes it on.
            self.pty.send_signal(signal.SIGTERM)
        self.pty.wait()
        self.stamp.wait()


class Fleet:
    """Aggs on the machines, counts[i] on MACHINES[i], each machine with its
    HTTP server and, for a delay, its relay to the server's socket."""

    def __init__(self, drumo, db, counts, interval="1ms", delay_us=0):
        self.servers, self.proxies, self.aggs = [], [], []
        for machine, count in zip(MACHINES, counts):
            if not count:
                continue
            home = tempfile.mkdtemp(prefix=f"{opts.tag}-{machine}-", dir=work)
            server = subprocess.Popen(ns(machine) + [opts.server_bin, "--port", str(HTTP_PORT), "--item"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            server.stdout.readline()
            self.servers.append(server)
            n = machine[1:]
            url = f"host=10.231.{n}.1 port={DB_PORT} user=postgres dbname={db} sslmode=disable"
            if delay_us:
                proxy = subprocess.Popen(ns(machine) + [opts.proxy_bin, os.path.join(pgdir, f".s.PGSQL.{DB_PORT}"),
                                                        str(delay_us), "86400"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                port = proxy.stdout.readline().strip()
                self.proxies.append(proxy)
                url = f"host=127.0.0.1 port={port} user=postgres dbname={db} sslmode=disable"
            with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
                f.write('{"db_url":"%s","current_user_name":"user 0"}' % url)
            self.aggs += [Agg(machine, i, drumo, home, interval) for i in range(count)]

    def live(self):
        return [a for a in self.aggs if a.died is None]

    def end(self):
        for agg in self.aggs:
            agg.end()
        for proc in self.servers + self.proxies:
            proc.stdin.close()
            proc.wait()


PASS_LINES = ("  Saved post", "  Skipping saving post", "Failed to fetch feed", "Failed to mark feed")
FETCHING = re.compile(r"Fetching feed '(.*)'$")


def read_log(agg):
    """The agg's fetches [feed, start, end] and its failure lines (time, kind).
    A fetch ends at the last line of its pass; one whose pass has printed
    nothing more yet has end None, or the moment its agg was killed."""
    fetches, failures, current = [], [], None
    with open(agg.log, errors="replace") as f:
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            try:
                t = float(stamp)
            except ValueError:
                continue
            if text.startswith(("Failed", "  Skipping")):
                failures.append((t, re.sub(r"'.*'", "'…'", text)))
            m = FETCHING.match(text)
            if m:
                if current is not None and current[2] is None:
                    current[2] = t
                current = [m.group(1), t, None]
                fetches.append(current)
            elif current is not None and text.startswith(PASS_LINES):
                current[2] = t
            elif current is not None:
                # A line of no pass: the pass before it is over.
                if current[2] is None:
                    current[2] = t
                current = None
    if current is not None and current[2] is None and agg.died is not None:
        current[2] = agg.died
    return fetches, failures


def collect(fleet):
    """Every fetch as (feed, start, end, agg index) and every failure line."""
    fetches, failures = [], []
    for i, agg in enumerate(fleet.aggs):
        f, bad = read_log(agg)
        fetches += [(feed, s, e, i) for feed, s, e in f]
        failures += bad
    return fetches, failures


def by_feed(fetches):
    feeds = {}
    for feed, s, e, i in fetches:
        feeds.setdefault(feed, []).append((s, e, i))
    return feeds


def overlapping(fetches, now):
    """Feeds that two aggs fetched at once, and feeds fetched more than once.
    A fetch still running ends now."""
    both, again = 0, 0
    for spans in by_feed(fetches).values():
        if len(spans) < 2:
            continue
        again += 1
        spans.sort(key=lambda span: span[0])
        if any(a[2] != b[2] and b[0] < (now if a[1] is None else a[1])
               for k, a in enumerate(spans) for b in spans[k + 1:]):
            both += 1
    return both, again


def rate(fetches, begin, end):
    return sum(begin <= s < end for _, s, _, _ in fetches) / max(end - begin, 1e-9)


def statement_time(db, where):
    row = psql("postgres", "SELECT coalesce(sum(calls), 0), coalesce(sum(total_exec_time) / nullif(sum(calls), 0), 0), "
                           "coalesce(max(max_exec_time), 0), "
                           "coalesce(sum(shared_blks_hit + shared_blks_read) / nullif(sum(calls), 0), 0) "
                           "FROM pg_stat_statements "
                           f"WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '{db}') AND {where}")
    calls, mean, peak, blocks = row.split("|")
    return int(calls), float(mean), float(peak), float(blocks)


def halves(n):
    return [n - n // 2, n // 2]


# ---- walk ----------------------------------------------------------------

def walk_run(version, aggs, delay_us, held):
    drumo, _ = versions[version]
    db = fresh_copy(f"faults_{version}")
    holder = None
    if held:
        # The held transaction is in another database: it still keeps every
        # dead row of the server from being cleared while it is open.
        holder = subprocess.Popen([PSQL, "-X", "-q", "-d", conninfo("postgres")], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, text=True)
        holder.stdin.write("BEGIN; SELECT txid_current();\n")
        holder.stdin.flush()
    fleet = Fleet(drumo, db, halves(aggs) if aggs > 1 else [1, 0], delay_us=delay_us)
    try:
        time.sleep(opts.warm_up)
        psql("postgres", "SELECT pg_stat_statements_reset()")
        begun = time.time()
        time.sleep(opts.walk_window)
        ended = time.time()
        claims = statement_time(db, CLAIM)
        marks = statement_time(db, MARK)
    finally:
        fleet.end()
        if holder:
            holder.stdin.close()
            holder.wait()
    fetches, failures = collect(fleet)
    both, _ = overlapping(fetches, ended)
    return {"rate": rate(fetches, begun, ended), "claims": claims, "marks": marks, "both": both,
            "failures": sum(begun <= t < ended for t, _ in failures)}


def walk():
    print(f"walk: 1 and {opts.aggs} aggs, {opts.walk_window:.0f} s each; goal: >= 0.8x linear at 0 ms, "
          "held transaction >= 0.8x of the rate without, claim <= 2 ms at the server", flush=True)
    alone = {}
    for delay_us in (0, 500):
        for aggs, held in ((1, False), (opts.aggs, False), (opts.aggs, True)):
            label = f"{aggs} agg{'s' if aggs > 1 else ''}, {delay_us / 1000:g} ms one-way" + \
                    (", a transaction held open elsewhere" if held else "")
            print(f"  {label}", flush=True)
            for version in versions:
                r = walk_run(version, aggs, delay_us, held)
                if aggs == 1:
                    alone[(version, delay_us)] = r["rate"]
                base = alone.get((version, delay_us)) or r["rate"]
                calls, mean, peak, blocks = r["claims"]
                print(f"    {version:<8}{r['rate']:8,.0f} fetches/s ({r['rate'] / (aggs * base):.2f}x linear); "
                      f"claim {mean:.3f} ms mean, {peak:.1f} ms max over {calls:,}, {blocks:,.0f} blocks each; "
                      f"marking {r['marks'][1]:.3f} ms; {r['both']} feeds fetched by two aggs at once; "
                      f"{r['failures']} failure lines", flush=True)
    return {v: alone[(v, 0)] for v in versions}


# ---- faults --------------------------------------------------------------

def fault_kill(fleet):
    t = time.time()
    for agg in fleet.aggs:
        if agg.machine == "m2":
            agg.kill()
    return t, t, {"m2"}, "SIGKILL of the aggs of m2"


def fault_restart(fleet):
    t0 = time.time()
    subprocess.run(ns("db") + as_server([os.path.join(PG_BIN, "pg_ctl"), "-D", pgdir, "-m", "immediate", "-w",
                                         "-l", os.path.join(pgdir, "server.log"), "restart"]),
                   check=True, stdout=subprocess.DEVNULL)
    t1 = time.time()
    return t0, t1, set(MACHINES), f"pg_ctl restart -m immediate, {t1 - t0:.1f} s"


def fault_stop(fleet):
    master = server_pids()[0]
    os.kill(master, signal.SIGSTOP)
    stopped = [master] + children_of(str(master))
    for pid in stopped[1:]:
        os.kill(pid, signal.SIGSTOP)
    t0 = time.time()
    time.sleep(opts.stop)
    for pid in reversed(stopped):
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    return t0, time.time(), set(MACHINES), f"SIGSTOP of the server's {len(stopped)} processes, SIGCONT {opts.stop:.0f} s later"


def fault_cut(fleet):
    t0 = time.time()
    subprocess.run([netns_sh, "cut", opts.tag, "m1"], check=True)
    time.sleep(opts.cut)
    subprocess.run([netns_sh, "mend", opts.tag, "m1"], check=True)
    return t0, time.time(), {"m1"}, f"m1 cut off from the server for {opts.cut:.0f} s"


def fault_crashes(fleet):
    t0 = time.time()
    downs = []
    for k in range(opts.crashes):
        if k:
            time.sleep(opts.crash_every)
        pid = psql("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = 'faults_run' "
                               "AND backend_type = 'client backend' ORDER BY random() LIMIT 1")
        if pid:
            os.kill(int(pid), signal.SIGKILL)
        time.sleep(0.2)
        downs.append(wait_ready() + 0.2)
    return t0, time.time(), set(MACHINES), \
        f"{opts.crashes} crashes {opts.crash_every:.0f} s apart (SIGKILL of a backend), back after {max(downs):.1f} s at most"


FAULTS = {"kill": fault_kill, "restart": fault_restart, "stop": fault_stop, "cut": fault_cut,
          "crashes": fault_crashes}


def stuck_claims(db, fleet):
    """Feeds claimed now that no live pass is fetching, and the connections held."""
    before = time.time()
    rows = psql(db, "SELECT name FROM feeds WHERE fetch_claimed_until > now()")
    held = int(psql("postgres", f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{db}' "
                                "AND backend_type = 'client backend'"))
    claimed = set(rows.split("\n")) if rows else set()
    fetches, _ = collect(fleet)
    live = {i for i, a in enumerate(fleet.aggs) if a.died is None}
    # A pass that ran at any moment of the look is taken for the claim's holder.
    busy = {feed for feed, s, e, i in fetches if i in live and (e is None or e >= before)}
    return claimed - busy, held


def fault_run(version, fault, alone):
    drumo, _ = versions[version]
    db = fresh_copy(f"faults_{version}")
    fleet = Fleet(drumo, db, halves(opts.aggs))
    try:
        time.sleep(opts.warm_up)
        begun = time.time()
        time.sleep(opts.window)
        t0, t1, hit, what = FAULTS[fault](fleet)
        held_at_kill = {}  # feed: the killed agg that held its claim
        if fault == "kill":
            # The fetch a killed agg was in still holds its claim when the
            # pass had not recorded it yet (the pass's last line, a stored
            # post, comes after the marking).
            rows = psql(db, "SELECT name FROM feeds WHERE fetch_claimed_until > now()")
            claimed = set(rows.split("\n")) if rows else set()
            for i, agg in enumerate(fleet.aggs):
                mine, _ = read_log(agg) if agg.died is not None else ([], [])
                if mine and mine[-1][2] == agg.died and mine[-1][0] in claimed:
                    held_at_kill[mine[-1][0]] = i
        time.sleep(max(0.0, t1 + opts.after - time.time()))
        checked = time.time()
        stuck, held = stuck_claims(db, fleet)
    finally:
        fleet.end()
    fetches, failures = collect(fleet)
    live = len(fleet.live())
    r = {"what": what, "t0": t0, "t1": t1, "live": live,
         "before": rate(fetches, begun, t0), "after": rate(fetches, checked - TAIL, checked),
         "stuck": len(stuck), "held": held}
    r["both"], r["again"] = overlapping(fetches, checked)
    kinds = {}
    for t, kind in failures:
        if t0 <= t < checked:
            kinds.setdefault(kind, []).append(t)
    r["failures"] = kinds
    if fault == "kill":
        fetched_again = []
        for feed, holder in held_at_kill.items():
            later = [s for f, s, e, i in fetches if f == feed and i != holder and s > t0]
            if later:
                fetched_again.append(min(later) - t0)
        r["recover"] = (len(fetched_again), len(held_at_kill), max(fetched_again, default=None))
        r["stuck_killed"] = len(stuck & held_at_kill.keys())
    else:
        waits = []
        for i, agg in enumerate(fleet.aggs):
            if agg.machine in hit and agg.died is None:
                starts = [s for f, s, e, j in fetches if j == i and s >= t1]
                waits.append(min(starts) - t1 if starts else None)
        r["recover"] = waits
    r["alone"] = alone
    return r


def report_fault(version, r):
    aggs = opts.aggs

    def linear(fetches_per_second, n):
        return fetches_per_second / (n * r["alone"]) if r["alone"] and n else float("nan")

    fails = "; ".join(f"{kind} x{len(ts)} (+{min(ts) - r['t0']:.1f} to +{max(ts) - r['t0']:.1f} s)"
                      for kind, ts in sorted(r["failures"].items())) or "none"
    if isinstance(r["recover"], tuple):
        got, of, latest = r["recover"]
        back = f"of the {of} claims the killed aggs held, {got} fetched again by another agg" + \
               (f", the last {latest:.1f} s after the kill" if got else "") + f" ({r['stuck_killed']} still claimed)"
    else:
        waits = r["recover"]
        done = [w for w in waits if w is not None]
        back = f"{len(done)} of {len(waits)} aggs it hit fetching again" + \
               (f", {max(done):.1f} s after its end at most (median {statistics.median(done):.1f} s)" if done else "")
    print(f"    {version:<8}before {r['before']:,.0f} fetches/s ({linear(r['before'], aggs):.2f}x linear), "
          f"last {TAIL:.0f} s {r['after']:,.0f} fetches/s with {r['live']} aggs ({linear(r['after'], r['live']):.2f}x linear); "
          f"{r['both']} feeds fetched by two live aggs at once, {r['again']} fetched more than once "
          f"(a round of the feeds takes {opts.feeds / max(r['before'], 1):.0f} s); "
          f"failure lines from the fault on: {fails}; {back}; "
          f"{r['stuck']} claims left {opts.after:.0f} s after the fault; "
          f"{r['held']} server connections for {r['live']} aggs", flush=True)


def faults(alone):
    print(f"faults: {opts.aggs} aggs, half on each machine, {opts.window:.0f} s before each fault and "
          f"{opts.after:.0f} s after; goal: 0 claims left, 0 feeds fetched by two live aggs at once", flush=True)
    for fault in opts.faults.split(","):
        first = True
        for version in versions:
            r = fault_run(version, fault, alone.get(version))
            if first:
                print(f"  {fault}: {r['what']}", flush=True)
                first = False
            else:
                print(f"            ({r['what']})", flush=True)
            report_fault(version, r)


# ---- small ---------------------------------------------------------------

def small():
    print(f"small: {opts.small_aggs} aggs at agg {opts.small_interval} over {SMALL_FEEDS} feeds for "
          f"{opts.small_seconds:.0f} s; goal: <= 500 dead rows", flush=True)
    for version in versions:
        drumo, _ = versions[version]
        db = fresh_copy(f"faults_{version}_small")
        fleet = Fleet(drumo, db, halves(opts.small_aggs), interval=opts.small_interval)
        series = []
        try:
            begun = time.time()
            while time.time() - begun < opts.small_seconds:
                time.sleep(min(opts.small_every, max(0.0, opts.small_seconds - (time.time() - begun))))
                dead, vacuums = psql(db, "SELECT n_dead_tup, autovacuum_count FROM pg_stat_user_tables "
                                         "WHERE relname = 'feeds'").split("|")
                series.append((time.time() - begun, int(dead), int(vacuums)))
        finally:
            fleet.end()
        fetches, _ = collect(fleet)
        print(f"    {version:<8}{len(fetches):,} fetches; dead rows max {max(d for _, d, _ in series):,}, "
              f"at the end {series[-1][1]:,}; {series[-1][2]} autovacuums; "
              "(s: dead rows/autovacuums) " + " ".join(f"{t:.0f}:{d}/{v}" for t, d, v in series), flush=True)


def drumo_of(version):
    drumo, tree = versions[version]
    return f"{drumo} with the schema of {tree}"


try:
    start_cluster()
    parts = opts.parts.split(",")
    for version, (_, tree) in versions.items():
        loaded = time.time()
        if "walk" in parts or "faults" in parts:
            make_template(f"faults_{version}", tree, opts.feeds)
        if "small" in parts:
            make_template(f"faults_{version}_small", tree, SMALL_FEEDS)
        print(f"  {version}: {drumo_of(version)}, feeds loaded in {time.time() - loaded:.0f} s", flush=True)
    alone = {}
    if "walk" in parts:
        alone = walk()
    if "faults" in parts:
        if not alone:
            for version in versions:
                alone[version] = walk_run(version, 1, 0, False)["rate"]
        faults(alone)
    if "small" in parts:
        small()
finally:
    subprocess.run(ns("db") + [pg_sh, "stop"], env=pg_env)
    if opts.keep:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
