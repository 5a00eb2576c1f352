"""Typing through a real pty: keystroke-to-screen latency against the pty's own
floor, bytes per key, paste time.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_typing.py [--keys 200]
"""

import argparse
import fcntl
import os
import random
import re
import select
import signal
import struct
import statistics
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from pty_harness import (BACKSPACE, CTRL_D, CTRL_DOWN, CTRL_O, CTRL_UP, CTRL_W,  # noqa: E402
                         DONE_MARK, DOWN, LEFT, RIGHT, UP, PtySession)

# Every redraw ends by moving the cursor to its column; the first frame may
# be followed by the prompt's question about the keyboard.
REDRAW_END = re.compile(rb"\x1b\[\d+G(\x1b\[\?u\x1b\[c)?\Z")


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


def one_line(size):
    """A single line of about `size` bytes of words picked at random (seeded), as
    prose is: a text that repeats itself could keep a wrap moved by a key from
    ever meeting the old rows again."""
    words = ["lorem", "ipsum", "d\u00f6lor", "sit", "amet", "\u65e5\u672c", "consectetur",
             "adipiscing", "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "ut"]
    pick = random.Random(1)
    out, n = [], 0
    while n < size:
        word = pick.choice(words)
        out.append(word)
        n += len(word.encode()) + 1
    return " ".join(out)


def json_line(size):
    """Minified JSON of about `size` bytes: records with no space and no line
    feed, so a key moves every wrap after it."""
    pick = random.Random(2)
    out, n = [], 0
    while n < size:
        record = '{"id":%d,"name":"%s","tags":["%s"]},' % (
            pick.randrange(10 ** 6), "".join(pick.choice("abcdefgh") for _ in range(6)),
            "".join(pick.choice("pqr") for _ in range(3)))
        out.append(record)
        n += len(record)
    return "[" + "".join(out) + "]"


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


def pressing(initial, first, cycle, keys, env=None, floor_samples=None):
    """Presses the `first` keys, then `keys` keys of the cycle of (key, timed);
    the text must come back unchanged. Returns the median time of the timed
    keys and the mean bytes they drew. Given a list, each timed key is
    preceded by a key to the floor's child, whose time goes there."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt") as source:
        source.write(initial)
        source.flush()
        session = PtySession("multiline_edit", "> ", source.name, setup=LOAD_SETUP, env=env)
        beside = None
        try:
            if floor_samples is not None:
                beside = PtySession("multiline_input", "", setup=FLOOR_SETUP)
                beside.wait_ready()
            session.wait_ready()
            wait_redraw(session, 0)
            for key in first:
                press(session, key)
            samples = []
            for i in range(keys):
                key, timed = cycle[i % len(cycle)]
                if timed and beside is not None:
                    floor_samples.append(press(beside, "x")[0])
                sample = press(session, key)
                if timed:
                    samples.append(sample)
            session.send(CTRL_D)
            if session.finish(timeout=120).result != initial:
                raise RuntimeError("text changed by keys that should undo each other")
        finally:
            session.close()
            if beside is not None:
                beside.close()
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


def one_line_typing(keys):
    """Typing at the start, in the middle and at the end of one long line. The
    middle is reached by Up from the end of a second line half as long. Each
    key of the prompt follows one to the floor's child, so both meet the same
    load: this machine's pty costs drift more between cases than the
    prompt's do."""
    print()
    print("one long line of words, or of minified JSON, %d keys (x / Backspace)" % keys)
    print("%-10s %-8s %12s %10s %10s" % ("line", "cursor", "median ms", "floor ms", "x floor"))
    for label, size, make in (("1 MB", 1_000_000, one_line), ("8 MB", 8_000_000, one_line),
                              ("1 MB JSON", 1_000_000, json_line),
                              ("8 MB JSON", 8_000_000, json_line)):
        line = make(size)
        cases = (("start", line, [CTRL_UP]), ("middle", line + "\n" + line[:size // 2], [UP]),
                 ("end", line, []))
        for where, initial, first in cases:
            floor_samples = []
            median, _ = pressing(initial, first, [("x", True), (BACKSPACE, True)], keys,
                                 floor_samples=floor_samples)
            pty_floor = statistics.median(floor_samples)
            print("%-10s %-8s %12.3f %10.3f %10.2f" % (label, where, median * 1e3,
                                                      pty_floor * 1e3, median / pty_floor))


def resize(session, cols):
    """Seconds from a new width until the prompt has drawn at it."""
    fcntl.ioctl(session.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    since = len(session.raw_output)
    start = time.perf_counter()
    os.kill(session.proc.pid, signal.SIGWINCH)
    wait_redraw(session, since)
    return time.perf_counter() - start


def first_frame(session):
    """Seconds from raw mode, which the prompt sets once it holds the text,
    until its first frame has arrived."""
    def raw():
        return not termios.tcgetattr(session.in_slave)[3] & (termios.ICANON | termios.ECHO)
    deadline = time.monotonic() + 60
    while not raw():
        if time.monotonic() > deadline:
            raise RuntimeError("no raw mode")
        time.sleep(0.0005)
    start = time.perf_counter()
    wait_redraw(session, 0)
    return time.perf_counter() - start


def big_texts(pty_floor):
    """The first frame and a resize with a big text, and a paste block of one
    opened, then a key."""
    print()
    print("big texts: the first frame, a resize (80 -> 81 -> 80 columns), opening a pasted"
          " block with Ctrl+O and the key after it")
    print("%-22s %12s %12s %12s %12s" % ("text", "first ms", "resize ms", "Ctrl+O ms",
                                         "next key ms"))
    texts = (("10 MB of short lines", sample_text(10_000_000)),
             ("8 MB on one line", one_line(8_000_000)),
             ("8 MB minified JSON", json_line(8_000_000)))
    for label, text in texts:
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt") as source:
            source.write(text)
            source.flush()
            session = PtySession("multiline_edit", "> ", source.name, setup=LOAD_SETUP)
            try:
                first = first_frame(session)
                resized = statistics.median(resize(session, cols) for cols in (81, 80, 81, 80))
                session.send(CTRL_D)
                session.finish(timeout=120)
            finally:
                session.close()
        session = PtySession("multiline_edit", "> ", "")
        try:
            session.wait_ready()
            wait_redraw(session, 0)
            since = len(session.raw_output)
            session.send("\x1b[200~" + text + "\x1b[201~")
            wait_redraw(session, since, timeout=120)
            opened = press(session, CTRL_O)[0]
            key = press(session, "x")[0]
            session.send(CTRL_D)
            # The texts hold no "x": the key's, wherever the cursor was.
            if session.finish(timeout=120).result.replace("x", "", 1) != text:
                raise RuntimeError("the opened block came back changed")
        finally:
            session.close()
        print("%-22s %12.3f %12.3f %12.3f %12.3f" % (label, first * 1e3, resized * 1e3,
                                                     opened * 1e3, key * 1e3))
    print("(pty floor %.3f ms per key)" % (pty_floor * 1e3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=200)
    parser.add_argument("--line-keys", type=int, default=100,
                        help="keys per case in a single long line")
    parser.add_argument("--only-lines", action="store_true",
                        help="only the pty floor, the single long lines and the big texts")
    args = parser.parse_args()
    if args.only_lines:
        one_line_typing(args.line_keys)
        big_texts(floor(args.keys))
        return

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

    one_line_typing(args.line_keys)
    big_texts(pty_floor)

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
