"""drumo agg run as a person runs it, on a pseudo-terminal of its own, for
the bench scripts: its output read as it comes, its memory and CPU time read
from /proc, and a stop by q or SIGTERM."""

import os
import pty
import select
import signal
import time


class Agg:
    """drumo agg <interval> with a pseudo-terminal as its standard input and
    output; env is the whole environment it runs with."""

    def __init__(self, drumo, interval, env):
        self.started = time.monotonic()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(drumo, [drumo, "agg", interval], env)
        self.out = b""
        self.lines = 0  # line feeds read so far, counted per chunk to keep reading cheap

    def read_until(self, predicate, timeout=600):
        """Reads until predicate(output so far) holds; the moment it did."""
        deadline = time.monotonic() + timeout
        while not predicate(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(self.out[-500:])
            if select.select([self.fd], [], [], left)[0]:
                chunk = os.read(self.fd, 1 << 20)
                self.lines += chunk.count(b"\n")
                self.out += chunk
        return time.monotonic()

    def status_kb(self, key):
        """A figure of /proc/<pid>/status in kB, such as VmHWM."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def cpu_ms(self):
        """CPU time of all threads so far, from the scheduler's nanosecond
        counters (utime and stime in /proc/<pid>/stat count whole clock ticks)."""
        total = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # the thread ended meanwhile
        return total / 1e6

    def stop(self, how=b"q"):
        """Stops agg with the key q, or with SIGTERM for b"TERM", and checks
        that it said so and ended with status 0."""
        if how == b"q":
            os.write(self.fd, b"q")
        else:
            os.kill(self.pid, signal.SIGTERM)
        self.read_until(lambda out: b"Stopping feed agg command\r\n" in out, 60)
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"agg ended with {status}")
