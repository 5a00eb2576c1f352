"""A history of 100,000 entries (about 50 MB of file) through a real pty: the
load of History(path), the prompt's first frame against a prompt without
history, each Up against the pty's floor, and each key of a Ctrl+R search.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_history.py [--entries 100000] [--keys 50]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, HERE)

import _kirv_prompt  # noqa: E402
from bench_typing import REDRAW_END, drain, floor, press  # noqa: E402
from pty_harness import CTRL_D, UP, PtySession  # noqa: E402

CTRL_R = "\x12"
WORDS = ["lorem", "ipsum", "d\u00f6lor", "sit", "amet", "\u65e5\u672c", "consectetur",
         "adipiscing", "elit", "sed", "do", "eiusmod", "tempor"]


def entry(i):
    """About 500 bytes: words that differ from entry to entry, an id, and a second line."""
    words = " ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(60))
    return "%s #%d\n%s" % (words[:420], i, words[:60])


def write_history(path, count):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(count):
            f.write(json.dumps({"text": entry(i)}, ensure_ascii=False) + "\n")


# The child notes the time just before the prompt is called: the first frame
# is timed from there, the history's load left out.
TIMED_SETUP = """
import functools, time
history = None if {path!r} is None else _kirv_prompt.input.History({path!r}, max_entries={max})
prompt = func if history is None else functools.partial(func, history=history)
def func(*args, **kwargs):
    with open({stamp!r}, "w") as f:
        f.write(repr(time.monotonic()))
    return prompt(*args, **kwargs)
"""


def session_with(path, count, workdir):
    stamp = os.path.join(workdir, "stamp")
    if os.path.exists(stamp):
        os.unlink(stamp)
    session = PtySession("multiline_input", "> ",
                         setup=TIMED_SETUP.format(path=path, max=count, stamp=stamp))
    return session, stamp


def first_frame(path, count, workdir):
    session, stamp = session_with(path, count, workdir)
    try:
        deadline = time.monotonic() + 60
        while not REDRAW_END.search(session.raw_output):
            if time.monotonic() > deadline:
                raise RuntimeError("no first frame")
            drain(session, 0.01)
        drawn = time.monotonic()
        with open(stamp) as f:
            called = float(f.read())
        session.send(CTRL_D)
        session.finish(timeout=60)
    finally:
        session.close()
    return drawn - called


def keys_in(path, count, workdir, first, timed):
    """Presses the `first` keys, then times each of the `timed` keys."""
    session, _ = session_with(path, count, workdir)
    try:
        session.wait_ready()
        deadline = time.monotonic() + 60
        while not REDRAW_END.search(session.raw_output):
            if time.monotonic() > deadline:
                raise RuntimeError("no first frame")
            drain(session, 0.01)
        for key in first:
            press(session, key)
        samples = [press(session, key)[0] for key in timed]
        session.send("\x07" + CTRL_D)
        session.finish(timeout=60)
    finally:
        session.close()
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--keys", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "history")
        write_history(path, args.entries)
        size = os.path.getsize(path)
        print("history: %d entries, %.1f MB" % (args.entries, size / 1e6))

        loads = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            history = _kirv_prompt.input.History(path, max_entries=args.entries)
            loads.append(time.perf_counter() - start)
            assert len(history) == args.entries
        load = statistics.median(loads)
        print("History(path) load: %.1f ms (bound 500 ms)" % (load * 1e3))

        plain = statistics.median(first_frame(None, args.entries, workdir)
                                  for _ in range(args.repeat))
        with_history = statistics.median(first_frame(path, args.entries, workdir)
                                         for _ in range(args.repeat))
        print("first frame: %.1f ms without history, %.1f ms with it: +%.1f ms (bound +50 ms)"
              % (plain * 1e3, with_history * 1e3, (with_history - plain) * 1e3))

        pty_floor = floor(args.keys)
        ups = keys_in(path, args.entries, workdir, [], [UP] * args.keys)
        print("pty floor %.3f ms; each Up: median %.3f ms = %.2f x floor, max %.3f ms "
              "(bound 2 x floor)" % (pty_floor * 1e3, statistics.median(ups) * 1e3,
                                     statistics.median(ups) / pty_floor, max(ups) * 1e3))

        middle = "#%d" % (args.entries // 2)
        for label, query in (("a match in the middle (%s)" % middle, middle),
                             ("no match, a byte no entry holds", "zq" * 5),
                             ("no match, only common bytes", "sit lorem")):
            keys = keys_in(path, args.entries, workdir, [CTRL_R], list(query))
            print("Ctrl+R, %s: each key median %.3f ms, max %.3f ms (bound 20 ms)"
                  % (label, statistics.median(keys) * 1e3, max(keys) * 1e3))


if __name__ == "__main__":
    main()
