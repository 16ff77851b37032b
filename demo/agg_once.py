"""Runs `drumo agg <interval>` under a pseudo-terminal, lets the first pass
finish, then presses q, as a person at a terminal would."""
import os
import pty
import select
import sys
import time

pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])

deadline = time.monotonic() + 30
quiet_since = time.monotonic()
seen_pass = False
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.2)
    if ready:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        sys.stdout.write(data.decode("utf-8", "replace").replace("\r\n", "\n"))
        sys.stdout.flush()
        seen_pass = True
        quiet_since = time.monotonic()
    elif seen_pass and time.monotonic() - quiet_since > 1.0:
        os.write(fd, b"q")
        seen_pass = False
        deadline = time.monotonic() + 10
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
