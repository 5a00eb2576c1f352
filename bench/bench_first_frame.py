"""Time from the prompt's call to its first frame, where the prompt asks the
terminal about its keyboard (TERM=xterm-256color) and where it asks nothing
(TERM=dumb); the question must come after the frame.

Run with the Python 3.9 that has _kirv_prompt installed:
    python bench/bench_first_frame.py [--runs 40]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from pty_harness import CTRL_D, PtySession  # noqa: E402

QUERY = b"\x1b[?u\x1b[c"
FRAME = b"\r> \x1b[K"

# The child notes the time just before it calls the prompt.
CALLED_SETUP = """
import time
open(job["kwargs"].pop("called_path"), "w").write(repr(time.monotonic()))
"""


def first_frame(term):
    """Seconds from the call to the first frame's arrival, and whether the
    question (if any) came after it."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as called:
        session = PtySession("multiline_input", "> ", setup=CALLED_SETUP, env={"TERM": term},
                             called_path=called.name)
        try:
            deadline = time.monotonic() + 30
            while FRAME not in session.raw_output:
                if time.monotonic() > deadline:
                    raise RuntimeError("no first frame")
                session.pump(0.05)
            arrived = time.monotonic()
            session.wait_ready()
            session.send(CTRL_D)
            session.finish(timeout=30)
            start = float(open(called.name).read())
            out = bytes(session.raw_output)
            asked_after = QUERY not in out or out.index(QUERY) > out.index(FRAME)
        finally:
            session.close()
    return arrived - start, asked_after


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()
    times = {"xterm-256color": [], "dumb": []}
    for _ in range(args.runs):
        for term, samples in times.items():
            elapsed, asked_after = first_frame(term)
            if not asked_after:
                raise RuntimeError("the keyboard question came before the first frame")
            samples.append(elapsed)
    print("call to first frame, %d runs each" % args.runs)
    for term, samples in times.items():
        print("TERM=%-16s median %8.3f ms" % (term, statistics.median(samples) * 1e3))
    print("ratio asking / not asking: %.2f"
          % (statistics.median(times["xterm-256color"]) / statistics.median(times["dumb"])))


if __name__ == "__main__":
    main()
