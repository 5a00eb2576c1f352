"""A terminal's bracketed paste into multiline_input, submitted, against the floor:
the same bytes read raw through the same kind of pty by a child that does nothing else.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_paste.py
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from bench_typing import sample_text, wait_redraw  # noqa: E402
from pty_harness import DONE_MARK, ENTER, PtySession  # noqa: E402

START, END = "\x1b[200~", "\x1b[201~"

# Reads raw bytes from its terminal until the end marker and Enter, then exits.
FLOOR_CHILD = r"""
import os, sys, tty
tty.setraw(0)
tail = b""
while not tail.endswith(b"\x1b[201~\r"):
    chunk = os.read(0, 1 << 16)
    if not chunk:
        break
    tail = (tail + chunk)[-16:]
print("done", flush=True)
"""


def wait_done(session, timeout=300):
    deadline = time.monotonic() + timeout
    while DONE_MARK.encode() not in session.raw_output[-200:]:
        if time.monotonic() > deadline:
            raise RuntimeError("paste did not finish")
        session.pump(0.005)


def prompt_paste(text, env=None):
    session = PtySession("multiline_input", "> ", env=env)
    try:
        session.wait_ready()
        wait_redraw(session, 0)
        start = time.perf_counter()
        session.send(START + text + END + ENTER)
        wait_done(session)
        elapsed = time.perf_counter() - start
        if session.finish().result.encode() != text.encode():
            raise RuntimeError("pasted text came back changed")
    finally:
        session.close()
    return elapsed


def floor_paste(text):
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-c", FLOOR_CHILD], stdin=slave, stdout=slave,
                            close_fds=True)
    os.close(slave)
    try:
        time.sleep(0.3)  # the child is in raw mode
        data = (START + text + END + ENTER).encode()
        view = memoryview(data)
        start = time.perf_counter()
        os.set_blocking(master, False)
        import select
        out = b""
        while b"done" not in out:
            readable, writable, _ = select.select([master], [master] if view else [], [], 1)
            if writable and view:
                try:
                    view = view[os.write(master, view):]
                except BlockingIOError:
                    pass
            if readable:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
        elapsed = time.perf_counter() - start
        proc.wait(timeout=30)
    finally:
        os.close(master)
    return elapsed


def main():
    print("bracketed paste into multiline_input then Enter, until the result is back")
    print("%10s %12s %12s %8s" % ("bytes", "prompt ms", "floor ms", "ratio"))
    for size in (1_000_000, 10_000_000):
        text = sample_text(size)
        prompt_s = prompt_paste(text)
        floor_s = floor_paste(text)
        print("%10d %12.1f %12.1f %8.2f" % (len(text.encode()), prompt_s * 1e3, floor_s * 1e3,
                                           prompt_s / floor_s))


if __name__ == "__main__":
    main()
