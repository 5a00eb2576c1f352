"""A terminal's bracketed paste into multiline_input, submitted, against the floor:
the same bytes read raw through the same kind of pty by a child that does nothing else;
the prompt's peak resident memory for a paste, against the paste's size; and keys sent
in one burst without bracketed paste, against a child that reads them one byte per call.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_paste.py
"""

import os
import statistics
import subprocess
import tempfile
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from bench_typing import paste as burst, sample_text, wait_redraw  # noqa: E402
from pty_harness import ENTER, PtySession  # noqa: E402

START, END = "\x1b[200~", "\x1b[201~"
# What xterm answers to the prompt's question about the keyboard.
DEVICE_ATTRIBUTES = "\x1b[?64;1;2;6;9;15;18;21;22c"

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


# The prompt has returned its text: the paste has landed and been handed
# over. What the test harness does with the result afterwards is not timed.
LANDED = b"<paste landed>"
LANDED_SETUP = r"""
landing = func
def func(*args, **kwargs):
    result = landing(*args, **kwargs)
    os.write(1, %r)
    return result
""" % LANDED


def wait_landed(session, timeout=300):
    deadline = time.monotonic() + timeout
    while LANDED not in session.raw_output[-200:]:
        if time.monotonic() > deadline:
            raise RuntimeError("paste did not finish")
        session.pump(0.005)


# The child's peak resident memory once the prompt has returned its text, in
# KiB, written where the bench reads it. VmHWM, not ru_maxrss: the latter
# keeps the high-water mark of the process before exec, here the bench's own.
PEAK_SETUP = r"""
prompt = func
def func(*args, **kwargs):
    result = prompt(*args, **kwargs)
    with open("/proc/self/status") as status:
        peak = [line.split()[1] for line in status if line.startswith("VmHWM:")][0]
    with open(os.environ["KIRV_BENCH_PEAK"], "w") as out:
        out.write(peak)
    return result
"""


def prompt_paste(text, env=None, setup=""):
    session = PtySession("multiline_input", "> ", setup=LANDED_SETUP + setup, env=env)
    try:
        session.wait_ready()
        wait_redraw(session, 0)
        # The prompt asks the terminal after its first frame; a terminal
        # answers at once, or the prompt's end would wait out its 100 ms.
        session.send(DEVICE_ATTRIBUTES)
        start = time.perf_counter()
        session.send(START + text + END + ENTER)
        wait_landed(session)
        elapsed = time.perf_counter() - start
        if session.finish().result.encode() != text.encode():
            raise RuntimeError("pasted text came back changed")
    finally:
        session.close()
    return elapsed


# Reads its terminal one byte per call, as the prompt does outside a paste,
# until Ctrl+D.
ONE_BYTE_CHILD = r"""
import os, tty
tty.setraw(0)
while os.read(0, 1) not in (b"\x04", b""):
    pass
print("done", flush=True)
"""


def floor_paste(text, child=FLOOR_CHILD, framing=(START, END + ENTER)):
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-c", child], stdin=slave, stdout=slave,
                            close_fds=True)
    os.close(slave)
    try:
        time.sleep(0.3)  # the child is in raw mode
        data = (framing[0] + text + framing[1]).encode()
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


def peak_paste(text):
    """Peak resident bytes of the prompt's process through a paste of `text`."""
    with tempfile.NamedTemporaryFile("r") as peak:
        prompt_paste(text, {"KIRV_BENCH_PEAK": peak.name}, PEAK_SETUP)
        return int(peak.read()) * 1024


def main():
    print("bracketed paste into multiline_input then Enter, until the prompt has returned"
          " (medians of 3, taken in turns)")
    print("%10s %12s %12s %8s" % ("bytes", "prompt ms", "floor ms", "ratio"))
    for size in (1_000_000, 10_000_000):
        text = sample_text(size)
        runs = [(prompt_paste(text), floor_paste(text)) for _ in range(3)]
        prompt_s = statistics.median(r[0] for r in runs)
        floor_s = statistics.median(r[1] for r in runs)
        print("%10d %12.1f %12.1f %8.2f" % (len(text.encode()), prompt_s * 1e3, floor_s * 1e3,
                                           prompt_s / floor_s))
    print("keys in one burst without bracketed paste into multiline_edit, then Ctrl+D,"
          " against a reader of one byte per call (medians of 3, taken in turns)")
    print("%10s %12s %12s %8s" % ("bytes", "prompt ms", "floor ms", "ratio"))
    text = sample_text(100_000)
    runs = [(burst(100_000)[0], floor_paste(text, ONE_BYTE_CHILD, ("", "\x04")))
            for _ in range(3)]
    prompt_s = statistics.median(r[0] for r in runs)
    floor_s = statistics.median(r[1] for r in runs)
    print("%10d %12.1f %12.1f %8.2f" % (len(text.encode()), prompt_s * 1e3, floor_s * 1e3,
                                       prompt_s / floor_s))
    # Python holds text with a character beyond U+00FF in two bytes per
    # character, so the returned str alone is then twice the paste.
    text = sample_text(100_000_000)
    ascii = sample_text(113_000_000).encode("ascii", "replace").decode()[:100_000_000]
    for kind, sample in (("ASCII", ascii), ("mixed", text)):
        size = len(sample.encode())
        peak = peak_paste(sample)
        print("peak resident memory, %d-byte %s paste: %.1f MB, %.2f x its size"
              % (size, kind, peak / 1e6, peak / size))


if __name__ == "__main__":
    main()
