"""A fleet of aggs sharing one database: 1, 4, 16 and 64 aggs at a 1 ms
interval over 1,000,000 feeds, against a loopback server that answers every
fetch at once with a document of no items (drumo_fleet_server). The 64 go
through PgBouncer in transaction mode with a pool of 4 server connections.
Each size runs for a fixed window on drumo as it is ("now") and beside it on
drumo as it was ("before": the binary and schema of the baseline commit,
built by perf.sh), each on a fresh copy of the same 1,000,000 feeds. Per run:

- fetches per second, and that over the number of aggs times one agg's
  rate, and times 1,000 (one pass per 1 ms tick, the most an agg can do:
  a figure that the load of a shared machine on the one-agg run leaves
  alone);
- feeds fetched more than once in the window (the window is far shorter than
  a round of 1,000,000 feeds, so every repeat is two aggs on one feed);
- the claim's server time (pg_stat_statements: mean and max), the pages it
  reads (shared buffers hit or read per claim: its walk along the index,
  which the machine's load does not change), and the marking's mean;
- dead rows in feeds at the end, the share of HOT updates, autovacuums of
  feeds during the window;
- the server connections held (pg_stat_activity) midway;
- the "Failed to lookup next feed to fetch" lines (the stop by SIGTERM cuts
  about one pass per agg short, and such a pass prints one);
- CPU: the HTTP server's and PgBouncer's (in % of one core: under 100 they
  are not what limits), the PostgreSQL backends', the aggs' and the
  machine's idle share, since the machine is shared.
And once more for 16 aggs measured after 75 s of running, when dead index
entries have piled up for longer than autovacuum's round (a minute by
default) and its first vacuum of the copy has come or is due; and that again
with the server's autovacuum_naptime at 10 s, as the README suggests for
fleets, which bounds how far the dead entries pile up.

The cluster is a private one (scripts/pg.sh with its own data directory),
started with pg_stat_statements preloaded, and removed at the end.

  fleet.py <drumo-pty> <drumo_fleet_server> <now: drumo> <now: tree> <before: drumo> <before: tree>
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import bench_cluster

drumo_pty, server_bin = sys.argv[1:3]
versions = {"now": (sys.argv[3], sys.argv[4]), "before": (sys.argv[5], sys.argv[6])}
FEEDS = 1_000_000
USERS = 10
WINDOW = 15.0  # seconds measured per run
WARM_UP = 3.0  # seconds for the aggs to connect and settle before it
SIZES = [1, 4, 16, 64]
SUSTAINED = (16, 75.0)  # and this many aggs measured after running this long
NAPTIME = "10s"  # the autovacuum round of the last sustained run
BOUNCED = 64  # this many aggs and more go through PgBouncer
POOL = 4
PGBOUNCER = "/usr/sbin/pgbouncer"
CLAIM = "%fetch_claimed_until = now() + $2::interval%"
MARK = "%SET last_fetched_at = $1%"
TICK = os.sysconf("SC_CLK_TCK")

work = tempfile.mkdtemp(prefix="drumo-fleet-")
os.chmod(work, 0o755)
pgdir = os.path.join(work, "pg")
now_tree = versions["now"][1]
pg_env = dict(os.environ, DRUMO_PGDIR=pgdir)
pg_sh = os.path.join(now_tree, "scripts", "pg.sh")
as_root = os.getuid() == 0
PSQL = os.path.join(os.environ.get("DRUMO_PG_BIN") or
                    subprocess.run([pg_sh, "bin"], check=True, capture_output=True, text=True).stdout.strip(), "psql")


def conninfo(db):
    return f"host={pgdir} port=5432 user=postgres dbname={db}"


def psql(db, *statements):
    argv = [PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1",
            "-d", conninfo(db)]
    for sql in statements:
        argv += ["-c", sql]
    return subprocess.run(argv, check=True, capture_output=True, text=True,
                          env=dict(os.environ, PGOPTIONS="-c client_min_messages=warning")).stdout.strip()


def start_cluster():
    bench_cluster.init(pg_sh, pg_env, pgdir)
    subprocess.run([pg_sh, "start"], check=True, env=pg_env)
    psql("postgres", "CREATE EXTENSION pg_stat_statements")


def make_template(version, tree):
    """A database of that version's schema with the 1,000,000 feeds."""
    db = f"fleet_{version}"
    psql("postgres", f"CREATE DATABASE {db}")
    subprocess.run([os.path.join(tree, "scripts", "migrate.sh"), conninfo(db)], check=True,
                   stdout=subprocess.DEVNULL)
    bench_cluster.load_feeds(psql, db, USERS, FEEDS, feed_base)
    return db


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_server(argv):
    return (["runuser", "-u", "postgres", "--"] if as_root else []) + argv


class Bouncer:
    """PgBouncer in front of db: transaction pooling, POOL server connections."""

    def __init__(self, db):
        self.dir = os.path.join(work, "pgbouncer")
        os.makedirs(self.dir, exist_ok=True)
        if as_root:
            shutil.chown(self.dir, "postgres")
        self.port = free_port()
        ini = os.path.join(self.dir, "pgbouncer.ini")
        with open(os.path.join(self.dir, "users.txt"), "w") as f:
            f.write('"postgres" ""\n')
        with open(ini, "w") as f:
            f.write(f"[databases]\n{db} = host={pgdir} port=5432 dbname={db}\n[pgbouncer]\n"
                    f"listen_addr = 127.0.0.1\nlisten_port = {self.port}\nunix_socket_dir =\n"
                    f"auth_type = trust\nauth_file = {self.dir}/users.txt\npool_mode = transaction\n"
                    f"default_pool_size = {POOL}\nmax_client_conn = 500\n"
                    f"logfile = {self.dir}/pgbouncer.log\npidfile = {self.dir}/pgbouncer.pid\n")
        subprocess.run(as_server([PGBOUNCER, "-q", "-d", ini]), check=True)
        for _ in range(100):
            if os.path.exists(f"{self.dir}/pgbouncer.pid"):
                with open(f"{self.dir}/pgbouncer.pid") as f:
                    self.pid = int(f.read())
                return
            time.sleep(0.05)
        raise RuntimeError("pgbouncer did not start")

    def conninfo(self, db):
        return f"host=127.0.0.1 port={self.port} user=postgres dbname={db} sslmode=disable"

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        while os.path.exists(f"/proc/{self.pid}"):
            time.sleep(0.05)


def stat_fields(pid):
    """The fields of a process's /proc stat line after its command's name."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(fields):
    """User plus system seconds in a process's stat fields."""
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_of(pid):
    """User plus system seconds of a process."""
    return cpu_seconds(stat_fields(pid))


def children_cpu(parents):
    """CPU seconds of the processes whose parent is one of parents (process
    ids as text), and of those parents themselves."""
    total = 0.0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fields = stat_fields(pid)
            if fields[1] in parents or pid in parents:
                total += cpu_seconds(fields)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def backends_cpu():
    """CPU seconds of the postmaster and its children (the backends, autovacuum...)."""
    with open(os.path.join(pgdir, "postmaster.pid")) as f:
        return children_cpu({f.readline().strip()})


def machine_times():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return values[3] + values[4], sum(values)  # idle plus iowait, all


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([server_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stats(self):
        self.ask("stats")
        requests, again, cpu = self.proc.stdout.readline().split()
        return int(requests), int(again), float(cpu)


def table_stats(db):
    return [int(v) for v in psql(db, "SELECT n_dead_tup, n_tup_upd, n_tup_hot_upd, autovacuum_count "
                                     "FROM pg_stat_user_tables WHERE relname = 'feeds'").split("|")]


def statement_time(db, pattern):
    row = psql("postgres", "SELECT coalesce(sum(calls), 0), coalesce(sum(total_exec_time) / nullif(sum(calls), 0), 0), "
                           "coalesce(max(max_exec_time), 0), "
                           "coalesce(sum(shared_blks_hit + shared_blks_read) / nullif(sum(calls), 0), 0) "
                           "FROM pg_stat_statements "
                           f"WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '{db}') "
                           f"AND query LIKE '{pattern}'")
    calls, mean, peak, pages = row.split("|")
    return int(calls), float(mean), float(peak), float(pages)


def set_naptime(value):
    psql("postgres", f"ALTER SYSTEM SET autovacuum_naptime = '{value}'" if value else
         "ALTER SYSTEM RESET autovacuum_naptime", "SELECT pg_reload_conf()")


def run(version, aggs, warm_up=WARM_UP):
    drumo, _ = versions[version]
    db = "fleet_run"
    psql("postgres", f"DROP DATABASE IF EXISTS {db}",
         f"CREATE DATABASE {db} TEMPLATE fleet_{version} STRATEGY FILE_COPY")
    # Every run starts with the table and its indexes in shared memory.
    psql(db, "SELECT pg_prewarm(oid) FROM pg_class WHERE relname = 'feeds' "
             "OR oid IN (SELECT indexrelid FROM pg_index WHERE indrelid = 'feeds'::regclass)")
    bouncer = Bouncer(db) if aggs >= BOUNCED else None
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
        f.write('{"db_url":"%s","current_user_name":"user 0"}' % (bouncer.conninfo(db) if bouncer else conninfo(db)))
    logs = [open(os.path.join(home, f"agg{i}.log"), "wb") for i in range(aggs)]
    procs = [subprocess.Popen([drumo_pty, drumo, "agg", "1ms"], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, env=dict(os.environ, HOME=home)) for log in logs]
    try:
        time.sleep(warm_up)
        psql("postgres", "SELECT pg_stat_statements_reset()")
        _, upd0, hot0, vacuums = table_stats(db)
        server.ask("reset")
        _, _, server_cpu = server.stats()
        bouncer_cpu = cpu_of(bouncer.pid) if bouncer else 0.0
        pg_cpu = backends_cpu()
        agg_pids = {str(proc.pid) for proc in procs}
        aggs_cpu = children_cpu(agg_pids)
        idle, total = machine_times()
        begun = time.monotonic()
        time.sleep(WINDOW / 2)
        held = int(psql("postgres", f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{db}'"))
        time.sleep(WINDOW - (time.monotonic() - begun))
        fetches, again, server_cpu2 = server.stats()
        elapsed = time.monotonic() - begun
        idle2, total2 = machine_times()
        pg_cpu2 = backends_cpu()
        aggs_cpu2 = children_cpu(agg_pids)
        bouncer_cpu2 = cpu_of(bouncer.pid) if bouncer else 0.0
        claims, claim_mean, claim_max, claim_pages = statement_time(db, CLAIM)
        _, mark_mean, _, _ = statement_time(db, MARK)
    finally:
        # SIGTERM, as a service manager stops an agg; drumo-pty passes it on.
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
        for proc in procs:
            proc.wait()
        for log in logs:
            log.close()
        if bouncer:
            bouncer.stop()
    time.sleep(1.0)  # the backends' last statistics
    dead, upd, hot, vacuums2 = table_stats(db)
    failed = 0
    for i in range(aggs):
        with open(os.path.join(home, f"agg{i}.log"), "rb") as f:
            failed += f.read().count(b"Failed to lookup next feed to fetch")
    shutil.rmtree(home)
    return {
        "rate": fetches / elapsed, "again": again, "claims": claims, "claim_mean": claim_mean,
        "claim_max": claim_max, "claim_pages": claim_pages, "mark_mean": mark_mean, "dead": dead,
        "hot": (hot - hot0) / max(upd - upd0, 1), "vacuums": vacuums2 - vacuums, "held": held,
        "failed": failed, "server_cpu": (server_cpu2 - server_cpu) / elapsed * 100,
        "bouncer_cpu": (bouncer_cpu2 - bouncer_cpu) / elapsed * 100, "pg_cpu": (pg_cpu2 - pg_cpu) / elapsed,
        "aggs_cpu": (aggs_cpu2 - aggs_cpu) / elapsed,
        "idle": (idle2 - idle) / max(total2 - total, 1) * 100,
    }


server = Server()
feed_base = f"http://127.0.0.1:{server.port}/feed/"
try:
    start_cluster()
    for version, (_, tree) in versions.items():
        loaded = time.monotonic()
        make_template(version, tree)
        print(f"  {version}: {FEEDS:,} feeds loaded in {time.monotonic() - loaded:.0f} s", flush=True)
    print(f"  {WINDOW:.0f} s per run; goal: >= 0.8x linear up to 16 aggs, no feed twice, claim <= 2 ms at the server")
    alone = {}
    for aggs, warm_up, naptime in [(n, WARM_UP, None) for n in SIZES] + [SUSTAINED + (None,), SUSTAINED + (NAPTIME,)]:
        route = f" behind PgBouncer, pool of {POOL}" if aggs >= BOUNCED else ""
        after = f", after {warm_up:.0f} s" if warm_up != WARM_UP else ""
        nap = f", autovacuum_naptime {naptime}" if naptime else ""
        print(f"{aggs} aggs{route}{after}{nap}", flush=True)
        set_naptime(naptime)
        for version in versions:
            r = run(version, aggs, warm_up)
            alone.setdefault(version, r["rate"])
            linear = r["rate"] / (aggs * alone[version])
            ticks = r["rate"] / (aggs * 1000.0)
            extra = f", PgBouncer {r['bouncer_cpu']:.0f}% of a core" if aggs >= BOUNCED else ""
            print(f"  {version:<7}{r['rate']:8,.0f} fetches/s ({linear:.2f}x one agg's, {ticks:.2f}x one per tick); {r['again']} feeds fetched twice; "
                  f"claim {r['claim_mean']:.3f} ms mean, {r['claim_max']:.1f} ms max over {r['claims']:,}, "
                  f"{r['claim_pages']:.0f} pages each; "
                  f"marking {r['mark_mean']:.3f} ms; {r['dead']:,} dead rows in feeds, {r['hot'] * 100:.0f}% HOT, "
                  f"{r['vacuums']} autovacuums; {r['held']} server connections; "
                  f"{r['failed']} failed lookups; CPU: HTTP server {r['server_cpu']:.0f}% of a core{extra}, "
                  f"PostgreSQL {r['pg_cpu']:.1f} cores, aggs {r['aggs_cpu']:.1f} cores, machine {r['idle']:.0f}% idle", flush=True)
finally:
    server.proc.stdin.close()
    server.proc.wait()
    subprocess.run([pg_sh, "stop"], env=pg_env)
    shutil.rmtree(work, ignore_errors=True)
