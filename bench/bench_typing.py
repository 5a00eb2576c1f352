"""Typing through a real pty: keystroke-to-screen latency against the pty's own
floor, bytes per key, paste time.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_typing.py [--keys 200]
"""

import argparse
import os
import re
import select
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from pty_harness import (BACKSPACE, CTRL_D, CTRL_DOWN, CTRL_UP, CTRL_W, DONE_MARK, DOWN,  # noqa: E402
                         LEFT, RIGHT, UP, PtySession)

# Every redraw ends by moving the cursor to its column.
REDRAW_END = re.compile(rb"\x1b\[\d+G\Z")


def sample_text(size):
    """Plain text of about `size` bytes in lines of words, with some multi-byte letters."""
    words = ["lorem", "ipsum", "d\u00f6lor", "sit", "amet", "\u65e5\u672c", "consectetur"]
    out, n, i = [], 0, 0
    while n < size:
        line = " ".join(words[(i + k) % len(words)] for k in range(9)) + "\n"
        out.append(line)
        n += len(line.encode())
        i += 1
    return "".join(out)


def drain(session, timeout):
    """Reads what the child wrote, without the screen model: the time of a key
    is the prompt's and the pty's, not the emulator's."""
    ready, _, _ = select.select([session.master], [], [], timeout)
    while ready:
        try:
            chunk = os.read(session.master, 65536)
        except (BlockingIOError, OSError):
            return
        if not chunk:
            return
        session.raw_output += chunk


def wait_redraw(session, since, timeout=30):
    deadline = time.monotonic() + timeout
    while not REDRAW_END.search(session.raw_output[since:]):
        if time.monotonic() > deadline:
            raise RuntimeError("no redraw after key")
        drain(session, 0.05)


def press(session, key):
    """Writes one key; returns (seconds until its redraw has arrived, bytes of that redraw)."""
    since = len(session.raw_output)
    start = time.perf_counter()
    session.send(key)
    wait_redraw(session, since)
    return time.perf_counter() - start, len(session.raw_output) - since


# The floor: a child that answers every read with one small frame-like write,
# so a key costs only the trip through the pty and the reading of its answer.
FLOOR_SETUP = r"""
import tty
tty.setraw(0)
while True:
    key = os.read(0, 64)
    if not key or b"\x04" in key:
        break
    os.write(1, b"x\x1b[1G")
func = lambda *args, **kwargs: ""
"""

# Texts too long for a command line reach the child through a file.
LOAD_SETUP = 'job["args"][1] = open(job["args"][1], encoding="utf-8").read()'


def floor(keys):
    session = PtySession("multiline_input", "", setup=FLOOR_SETUP)
    try:
        session.wait_ready()
        samples = [press(session, "x")[0] for _ in range(keys)]
        session.send(CTRL_D)
        session.finish(timeout=30)
    finally:
        session.close()
    return statistics.median(samples)


def typing(initial, at_start, keys, env=None):
    return pressing(initial, [CTRL_UP] if at_start else [], [("x", True), (BACKSPACE, True)],
                    keys, env)


def pressing(initial, first, cycle, keys, env=None):
    """Presses the `first` keys, then `keys` keys of the cycle of (key, timed);
    the text must come back unchanged. Returns the median time of the timed
    keys and the mean bytes they drew."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt") as source:
        source.write(initial)
        source.flush()
        session = PtySession("multiline_edit", "> ", source.name, setup=LOAD_SETUP, env=env)
        try:
            session.wait_ready()
            wait_redraw(session, 0)
            for key in first:
                press(session, key)
            samples = []
            for i in range(keys):
                key, timed = cycle[i % len(cycle)]
                sample = press(session, key)
                if timed:
                    samples.append(sample)
            session.send(CTRL_D)
            if session.finish(timeout=120).result != initial:
                raise RuntimeError("text changed by keys that should undo each other")
        finally:
            session.close()
    return statistics.median(s[0] for s in samples), statistics.mean(s[1] for s in samples)


def paste(size, env=None):
    text = sample_text(size)
    session = PtySession("multiline_edit", "> ", "", env=env)
    try:
        session.wait_ready()
        wait_redraw(session, 0)
        start = time.perf_counter()
        session.send(text)
        session.send(CTRL_D)
        deadline = time.monotonic() + 300
        while DONE_MARK.encode() not in session.raw_output[-200:]:
            if time.monotonic() > deadline:
                raise RuntimeError("paste did not finish")
            session.pump(0.01)
        elapsed = time.perf_counter() - start
        if session.finish().result.encode() != text.encode():
            raise RuntimeError("pasted text came back changed")
    finally:
        session.close()
    return elapsed, len(text.encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=200)
    args = parser.parse_args()

    print("keystroke to screen, multiline_edit 80x24, %d keys (x / Backspace)" % args.keys)
    pty_floor = floor(args.keys)
    print("pty floor: %.3f ms per key" % (pty_floor * 1e3))
    print("%-10s %-8s %12s %10s %12s" % ("text", "cursor", "median ms", "x floor", "bytes/key"))
    latency = {}
    sizes = (("0", 0), ("10 KB", 10_000), ("100 KB", 100_000), ("1 MB", 1_000_000),
             ("10 MB", 10_000_000))
    for label, size in sizes:
        initial = sample_text(size) if size else ""
        for at_start in (False, True):
            median, per_key = typing(initial, at_start, args.keys)
            latency[(size, at_start)] = median
            print("%-10s %-8s %12.3f %10.2f %12.1f" % (label, "start" if at_start else "end",
                                                       median * 1e3, median / pty_floor,
                                                       per_key))
    for at_start in (False, True):
        print("latency ratio 10 MB / 10 KB, cursor at %s: %.2f"
              % ("start" if at_start else "end",
                 latency[(10_000_000, at_start)] / latency[(10_000, at_start)]))

    print()
    print("moves and word deletions in a 10 MB text, %d keys" % args.keys)
    print("%-36s %12s %10s" % ("keys", "median ms", "x floor"))
    text = sample_text(10_000_000)
    long_lines = ("lorem ipsum " * 850 + "\n") * 980
    rows = (
        ("Up / Down, cursor at the end", text, [], [(UP, True), (DOWN, True)]),
        ("Up / Down over 10 KB lines", long_lines, [UP, UP], [(UP, True), (DOWN, True)]),
        ("Ctrl+Up / Ctrl+Down", text, [], [(CTRL_UP, True), (CTRL_DOWN, True)]),
        ("Right / Left at the start", text, [CTRL_UP], [(RIGHT, True), (LEFT, True)]),
        ("Ctrl+W after a typed word", text, [], [("word", False), (CTRL_W, True)]),
    )
    for label, initial, first, cycle in rows:
        median, _ = pressing(initial, first, cycle, args.keys)
        print("%-36s %12.3f %10.2f" % (label, median * 1e3, median / pty_floor))

    print()
    print("terminal paste into multiline_edit, then Ctrl+D, until the result is back")
    times = {}
    for size in (10_000, 100_000):
        elapsed, nbytes = paste(size)
        times[size] = elapsed
        print("%7d bytes %10.1f ms %10.2f MB/s" % (nbytes, elapsed * 1e3, nbytes / elapsed / 1e6))
    print("paste time ratio 100 KB / 10 KB: %.2f" % (times[100_000] / times[10_000]))


if __name__ == "__main__":
    main()
