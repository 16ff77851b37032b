"""One agg pass of the real drumo binary over each hostile document or
server, beside the same pass over a normal 10,000-item feed: the time from
agg's start to the end of the pass (its failure line, or the last item's
line) and agg's peak RSS. The documents are generated here; none is checked
in. Goal: every hostile pass fails its fetch with agg under 64 MB, and no
pass takes over 60 s; the largest record accepted, and 250 start tags of
1 MiB each, are stored with agg under 64 MB too, the tags within 2 s.

  hostile.py <drumo> <conninfo of an empty migrated database>
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

import pty_agg

drumo, dburl = sys.argv[1:3]
PSQL = os.path.join(os.environ["DRUMO_PG_BIN"], "psql")
MiB = 1 << 20


def psql(sql):
    return subprocess.run([PSQL, "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-d", dburl, "-c", sql],
                          check=True, capture_output=True, text=True).stdout.strip()


DECL = b'<?xml version="1.0" encoding="UTF-8"?>'


def gzip_of(head, piece, count, tail):
    """head, count times piece, then tail, gzip-compressed piece by piece."""
    return gzip_parts([head] + [piece] * count + [tail])


def gzip_parts(parts):
    """The parts one after the other, gzip-compressed part by part."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    return b"".join([z.compress(part) for part in parts] + [z.flush()])


def items(n, distinct):
    return b"".join(
        (f"<item><title>Post {i}</title><link>http://bench.example/{i}</link>"
         f"<description>Body of post {i}.</description><pubDate>2024-05-01T10:00:00Z</pubDate></item>"
         if distinct else "<item></item>").encode()
        for i in range(n))


def channel(inner):
    return DECL + b"<rss><channel><title>t</title>" + inner + b"</channel></rss>"


# name -> (body, gzip-encoded, how many items a successful pass stores)
documents = {
    "normal: 10,000 items": (channel(items(10000, True)), False, 10000),
    "nesting: 1,000,000 levels": (channel(b"<x>" * 1000000 + b"</x>" * 1000000), False, 0),
    "nesting: 80,000,000 open elements, gzip": (
        gzip_of(DECL + b"<rss><channel>", b"<x>" * (MiB // 3), 80000000 // (MiB // 3), b""), True, 0),
    "title: 250 MiB, gzip": (
        gzip_of(DECL + b"<rss><channel><item><title>", b" " * MiB, 250, b"</title></item></channel></rss>"),
        True, 0),
    # The largest record a document may fill, then one over it.
    "record: 15 descriptions of 1 MiB": (
        channel(b"".join(f"<item><link>{i}</link><description>".encode() + b"d" * MiB + b"</description></item>"
                         for i in range(15))),
        False, 15),
    "record: 17 descriptions of 1 MiB": (
        channel(b"".join(b"<item><description>" + b"d" * MiB + b"</description></item>" for _ in range(17))),
        False, 0),
    "items: 2,097,152 empty, gzip": (
        gzip_of(DECL + b"<rss><channel>", b"<item></item>" * 65536, 32, b"</channel></rss>"), True, 0),
    "items: 100,000 distinct": (channel(items(100000, True)), False, 0),
    # What the XML parser keeps for a document, and the work it does on it.
    "DTD: ATTLIST of 430,000 definitions, gzip": (
        gzip_parts([DECL + b"<!DOCTYPE rss [<!ATTLIST x"]
                   + [b" a%d CDATA 'v'" % i for i in range(430000)]
                   + [b">]><rss><channel>" + items(1, True) + b"</channel></rss>"]), True, 0),
    "DTD: 250 unused entities of 1 MiB, gzip": (
        gzip_parts([DECL + b"<!DOCTYPE rss ["]
                   + [b"<!ENTITY e%d '%s'>" % (i, b"v" * (MiB - 100)) for i in range(250)]
                   + [b"]><rss><channel>" + items(1, True) + b"</channel></rss>"]), True, 0),
    "DTD: 250 unused defaults of 1 MiB, gzip": (
        gzip_parts([DECL + b"<!DOCTYPE rss ["]
                   + [b"<!ATTLIST x a%d CDATA '%s'>" % (i, b"v" * (MiB - 100)) for i in range(250)]
                   + [b"]><rss><channel>" + items(1, True) + b"</channel></rss>"]), True, 0),
    "names: 998 open of 250,000 bytes, gzip": (
        gzip_of(DECL + b"<rss><channel>", b"<" + b"n" * 249998 + b">", 998, b""), True, 0),
    "names: 1,000,000 distinct, gzip": (
        gzip_parts([DECL + b"<rss><channel>"] + [b"<e%d/>" % i for i in range(1000000)]
                   + [items(1, True) + b"</channel></rss>"]), True, 0),
    "markup: 250 tags with 1 MiB values, gzip": (
        gzip_of(DECL + b"<rss><channel>", b"<x a='" + b"v" * (MiB - 10) + b"'/>", 250,
                items(1, True) + b"</channel></rss>"), True, 1),
}
slow = {
    "slow: one byte every 50 s": 50.0,
    "slow: endless body at 3 bytes/s": 1 / 3,
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = paths.get(self.path)
        if name in slow:
            self.send_response(200)
            self.send_header("Content-Length", str(10 ** 9))
            self.end_headers()
            self.wfile.flush()
            try:
                while not stopping.wait(slow[name]):
                    self.wfile.write(b"x")
                    self.wfile.flush()
            except OSError:
                pass
            return
        body, gzipped, _ = documents[name]
        self.send_response(200)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # agg gave up on the rest

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # agg closed the connection in the middle of an answer

    def log_message(self, *args):
        pass


paths = {f"/{i}": name for i, name in enumerate(list(documents) + list(slow))}
stopping = threading.Event()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

home = tempfile.mkdtemp(prefix="drumo-hostile-")
with open(os.path.join(home, ".drumoconfig.json"), "w") as f:
    f.write('{"db_url":"%s","current_user_name":"bench"}' % dburl)


def run_pass(path, stored):
    """One pass over the feed at path: seconds from agg's start to the end of
    the pass, peak RSS in kB, and the outcome."""
    psql("DELETE FROM users")
    user = uuid.uuid4()
    psql(f"INSERT INTO users (id, created_at, updated_at, name) VALUES ('{user}', now(), now(), 'bench')")
    psql(f"INSERT INTO feeds (id, created_at, updated_at, name, url, user_id) VALUES "
         f"('{uuid.uuid4()}', now(), now(), 'bench', 'http://127.0.0.1:{port}{path}', '{user}')")
    agg = pty_agg.Agg(drumo, "1h", dict(os.environ, HOME=home))
    failed = b"Failed to fetch feed 'bench'\r\n"
    ended = agg.read_until(lambda out: failed in out or out.count(b"  Saved post '") >= max(stored, 1), 900)
    wall = ended - agg.started
    hwm = agg.status_kb("VmHWM")
    agg.stop()
    out = agg.out
    return wall, hwm, "fetch failed" if failed in out else f"{out.count(b'  Saved post ')} items stored"


print(f"{'document or server':<42} {'body':>10} {'pass':>9} {'peak RSS':>10}  outcome")
for path, name in paths.items():
    body, _, stored = documents.get(name, (b"", False, 0))
    wall, hwm, outcome = run_pass(path, stored)
    size = f"{len(body) / 1000:.0f} kB" if body else "-"
    print(f"{name:<42} {size:>10} {wall:>8.1f}s {hwm / 1024:>7.1f} MB  {outcome}")
stopping.set()
psql("DELETE FROM users")
