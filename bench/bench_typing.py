"""Typing through a real pty: keystroke-to-screen latency, bytes per key, paste time.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_typing.py [--keys 200]
"""

import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from pty_harness import BACKSPACE, CTRL_D, CTRL_UP, DONE_MARK, PtySession  # noqa: E402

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


def wait_redraw(session, since, timeout=30):
    deadline = time.monotonic() + timeout
    while not REDRAW_END.search(session.raw_output[since:]):
        if time.monotonic() > deadline:
            raise RuntimeError("no redraw after key")
        session.pump(0.05)


def press(session, key):
    """Writes one key; returns (seconds until its redraw has arrived, bytes of that redraw)."""
    since = len(session.raw_output)
    start = time.perf_counter()
    session.send(key)
    wait_redraw(session, since)
    return time.perf_counter() - start, len(session.raw_output) - since


def typing(initial, at_start, keys, env=None):
    session = PtySession("multiline_edit", "> ", initial, env=env)
    try:
        session.wait_ready()
        wait_redraw(session, 0)
        if at_start:
            press(session, CTRL_UP)
        samples = [press(session, "x" if i % 2 == 0 else BACKSPACE) for i in range(keys)]
        session.send(CTRL_D)
        if session.finish(timeout=120).result != initial:
            raise RuntimeError("text changed by typing and deleting")
    finally:
        session.close()
    latencies = [s[0] for s in samples]
    return statistics.median(latencies), statistics.mean(s[1] for s in samples)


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
    print("%-10s %-8s %14s %14s" % ("text", "cursor", "median ms", "bytes/key"))
    latency = {}
    for label, size in (("0", 0), ("10 KB", 10_000), ("100 KB", 100_000)):
        initial = sample_text(size) if size else ""
        for at_start in (False, True):
            median, per_key = typing(initial, at_start, args.keys)
            latency[(size, at_start)] = median
            print("%-10s %-8s %14.3f %14.1f" % (label, "start" if at_start else "end",
                                                median * 1e3, per_key))
    for at_start in (False, True):
        print("latency ratio 100 KB / 10 KB, cursor at %s: %.2f"
              % ("start" if at_start else "end",
                 latency[(100_000, at_start)] / latency[(10_000, at_start)]))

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
