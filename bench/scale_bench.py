"""The commands that list many rows, at 1,000 and 100,000 rows (rows from
load_rows.sh): wall time of `drumo users` and `drumo feeds` beside psql
reading the same rows (users' names; feeds joined with their owners), and
the peak RSS of `users`, `feeds` and `browse 1000000` at both sizes.

  scale_bench.py <drumo> <conninfo of an empty migrated database>
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

drumo, dburl = sys.argv[1:3]
PSQL = "/usr/lib/postgresql/15/bin/psql"
LOAD_ROWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load_rows.sh")
RUNS = 5

home = tempfile.mkdtemp(prefix="drumo-scale-")
with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
    f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)
env = dict(os.environ, HOME=home)


def run(argv, env=None):
    """Wall time in milliseconds and peak RSS in kB of running argv to
    completion, its output discarded. GNU time reports the RSS: a child
    forked from this process would count this process's pages too."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        begun = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        spent = (time.perf_counter() - begun) * 1000
        return spent, int(report.read().split()[-1])


def medians(*commands):
    """Median wall time and peak RSS of each (argv, env), taking turns."""
    results = [[] for _ in commands]
    for _ in range(RUNS):
        for (argv, env), out in zip(commands, results):
            out.append(run(argv, env))
    return [(statistics.median(t for t, _ in out), statistics.median(r for _, r in out)) for out in results]


def psql_argv(sql):
    return [PSQL, "-X", "-q", "-tA", "-d", dburl, "-c", sql]


figures = {}
for n in (1000, 100_000):
    subprocess.run([LOAD_ROWS, dburl, "users", str(n)], check=True)
    figures["users", n], figures["psql users", n] = medians(
        ([drumo, "users"], env), (psql_argv("SELECT name FROM users"), None))
    subprocess.run([LOAD_ROWS, dburl, "owned-feeds", str(n)], check=True)
    figures["feeds", n], figures["psql feeds", n] = medians(
        ([drumo, "feeds"], env),
        (psql_argv("SELECT feeds.name, feeds.url, users.name FROM feeds JOIN users ON users.id = feeds.user_id"),
         None))
    subprocess.run([LOAD_ROWS, dburl, "posts", str(n)], check=True)
    figures["browse 1000000", n], = medians(([drumo, "browse", "1000000"], env))
subprocess.run([PSQL, "-X", "-q", "-d", dburl, "-c", "TRUNCATE users, feeds, follows, posts"], check=True)

print(f"median of {RUNS}; rows: users, feeds with their owners, posts of 10 followed feeds")
print(f"{'command':<16} {'1,000 rows':>11} {'RSS':>9} {'100,000 rows':>13} {'RSS':>9}  {'RSS ratio':>9}")
for name in ("users", "feeds", "browse 1000000"):
    (small, small_rss), (large, large_rss) = figures[name, 1000], figures[name, 100_000]
    print(f"{name:<16} {small:>9.1f}ms {small_rss:>6} kB {large:>11.1f}ms {large_rss:>6} kB  "
          f"{large_rss / small_rss:>8.2f}x  (goal <= 1.5x)")
for name in ("users", "feeds"):
    ours, theirs = figures[name, 100_000][0], figures["psql " + name, 100_000][0]
    print(f"{name} at 100,000 rows: {ours:.1f} ms, psql {theirs:.1f} ms: {ours / theirs:.2f}x (goal <= 2x)")
