"""Output above a live prompt through a real pty: keystroke latency while
another thread prints 1,000 lines a second, against the pty's own floor; how
long each line takes from its call to the screen; and 100,000 lines from four
threads while keys are typed, none lost or doubled.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_above.py [--keys 200] [--lines 100000]
"""

import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from bench_typing import FLOOR_SETUP, drain, press as press_floor  # noqa: E402
from pty_harness import BACKSPACE, CTRL_D, PtySession  # noqa: E402

# Threads started with the prompt print `count` lines at `rate` a second in
# all (0: as fast as they can), `threads` of them, each line stamped with the
# time of its call. Paced lines stop when the prompt returns; the others are
# all printed, and the prompt's caller waits for them.
PRINTER = r"""
import threading, time
import _kirv_prompt as kp
_prompt = func
def func(*args, **kwargs):
    count, rate, threads = %d, %f, %d
    ended = threading.Event()
    def speak(t):
        start = time.monotonic()
        for i in range(t, count, threads):
            if rate and ended.is_set():
                break
            if rate:
                pause = start + i / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            kp.input.print_above("L%%d-%%d %%.6f" %% (t, i, time.monotonic()))
    workers = [threading.Thread(target=speak, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    try:
        return _prompt(*args, **kwargs)
    finally:
        ended.set()
        for w in workers:
            w.join()
"""

# Lines printed before the prompt has started end in a line feed alone.
LINE = re.compile(rb"L(\d+)-(\d+) (\d+\.\d+)\r?\n")


class Lines:
    """The stamped lines in what the child wrote, parsed as they arrive."""

    def __init__(self, session):
        self.session = session
        self.parsed_to = 0
        self.delays = []
        self.seen = []

    def read(self, timeout):
        drain(self.session, timeout)
        now = time.monotonic()
        out = self.session.raw_output
        # A line may be cut by the end of a read: parse up to the last full one.
        end = out.rfind(b"\n") + 1
        if end <= self.parsed_to:
            return
        for m in LINE.finditer(out, self.parsed_to, end):
            self.seen.append((int(m.group(1)), int(m.group(2))))
            self.delays.append(now - float(m.group(3)))
        self.parsed_to = end


def press(lines, key, shown):
    """Writes one key; seconds until a drawing of the prompt with `shown` has come."""
    since = len(lines.session.raw_output)
    start = time.perf_counter()
    lines.session.send(key)
    deadline = time.monotonic() + 30
    while shown not in lines.session.raw_output[since:]:
        if time.monotonic() > deadline:
            raise RuntimeError("the key was never drawn")
        lines.read(0.05)
    return time.perf_counter() - start


def typing(keys, count, rate, threads, gap=0.02, until_all=False):
    """Median keystroke latency while the lines come, a pause of `gap` after
    each key, and the lines seen; `until_all`: keys go on until every line
    has come, then the prompt ends."""
    session = PtySession("multiline_input", "> ", setup=PRINTER % (count, rate, threads))
    lines = Lines(session)
    try:
        session.wait_ready()
        cycle = [("x", b"> x\x1b[K"), (BACKSPACE, b"> \x1b[K")]
        samples = []
        while len(samples) < keys or (until_all and len(lines.seen) < count) or len(samples) % 2:
            samples.append(press(lines, *cycle[len(samples) % 2]))
            pause_until = time.monotonic() + gap
            while (left := pause_until - time.monotonic()) > 0:
                lines.read(left)
        session.send(CTRL_D)
        while session.proc.poll() is None:
            lines.read(0.05)
        lines.read(0)
        if session.finish().result != "":
            raise RuntimeError("the typed keys should have undone each other")
    finally:
        session.close()
    return statistics.median(samples), lines


def floor(keys, gap=0.02):
    """The pty's own cost of a key, with the same pause after each key as the
    prompt's keys get: a process woken from a pause answers later than one
    kept busy."""
    session = PtySession("multiline_input", "", setup=FLOOR_SETUP)
    try:
        session.wait_ready()
        samples = []
        for _ in range(keys):
            samples.append(press_floor(session, "x")[0])
            pause_until = time.monotonic() + gap
            while (left := pause_until - time.monotonic()) > 0:
                drain(session, left)
        session.send(CTRL_D)
        session.finish(timeout=30)
    finally:
        session.close()
    return statistics.median(samples)


def check_once(lines, count, threads):
    """Every line once, each thread's in call order."""
    if sorted(i for _, i in lines.seen) != list(range(count)):
        raise RuntimeError("lines lost or doubled: %d seen of %d" % (len(lines.seen), count))
    for t in range(threads):
        own = [i for tt, i in lines.seen if tt == t]
        if own != sorted(own):
            raise RuntimeError("thread %d's lines out of order" % t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=200)
    parser.add_argument("--lines", type=int, default=100_000)
    args = parser.parse_args()

    print("output above a live prompt, multiline_input 80x24, %d keys (x / Backspace)"
          % args.keys)
    pty_floor = floor(args.keys)
    quiet, _ = typing(args.keys, 0, 0, 1)
    # Enough lines at 1,000 a second to outlast the keys.
    busy, lines = typing(args.keys, 60_000, 1000.0, 1)
    delays = sorted(lines.delays)
    print("pty floor:                          %8.3f ms per key" % (pty_floor * 1e3))
    print("keystroke, no output:               %8.3f ms  %6.2f x floor" % (quiet * 1e3,
                                                                          quiet / pty_floor))
    print("keystroke, 1,000 lines/s above:     %8.3f ms  %6.2f x floor" % (busy * 1e3,
                                                                          busy / pty_floor))
    print("line from call to screen (%d lines): median %.3f ms, 99th %.3f ms, max %.3f ms"
          % (len(delays), statistics.median(delays) * 1e3,
             delays[int(len(delays) * 0.99)] * 1e3, delays[-1] * 1e3))
    print("lines on screen within 20 ms:       %8.2f %%"
          % (100.0 * sum(d <= 0.020 for d in delays) / len(delays)))

    start = time.perf_counter()
    flood_key, flood = typing(20, args.lines, 0, 4, until_all=True)
    elapsed = time.perf_counter() - start
    check_once(flood, args.lines, 4)
    print("%d lines from 4 threads as fast as they go, keys typed meanwhile: %.1f s,"
          " %.0f lines/s, none lost or doubled; keystroke %.2f x floor"
          % (args.lines, elapsed, args.lines / elapsed, flood_key / pty_floor))


if __name__ == "__main__":
    main()
