"""The input path against a baseline build, in one run: a 1 MB bracketed
paste against a raw read of the same bytes, a 100 KB burst of keys without
paste markers, and the keystroke latency at 0 and 100 KB of text.

Run with the Python 3.9 that has _kirv_prompt installed, optionally naming a
directory that holds another build of the module to compare with:
    python bench/bench_input.py [--baseline DIR] [--repeat 3]
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_paste import floor_paste, prompt_paste  # noqa: E402
from bench_typing import paste, sample_text, typing  # noqa: E402


def figures(env, repeat, keys):
    text = sample_text(1_000_000)
    bracketed = statistics.median(prompt_paste(text, env) for _ in range(repeat))
    burst = statistics.median(paste(100_000, env)[0] for _ in range(repeat))
    latency = {size: typing(sample_text(size) if size else "", False, keys, env)[0]
               for size in (0, 100_000)}
    return bracketed, burst, latency


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="a directory holding another build of the module")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keys", type=int, default=100)
    args = parser.parse_args()

    builds = [("this build", None)]
    if args.baseline:
        builds.append(("baseline", {"PYTHONPATH": os.path.abspath(args.baseline)}))
    text = sample_text(1_000_000)
    floor = statistics.median(floor_paste(text) for _ in range(args.repeat))
    print("raw read of the 1 MB paste through a pty: %.1f ms" % (floor * 1e3))
    print("%-11s %14s %10s %14s %14s %14s" % ("build", "1 MB paste ms", "/ raw", "100 KB keys ms",
                                             "key at 0 ms", "key at 100K ms"))
    results = {}
    for name, env in builds:
        bracketed, burst, latency = figures(env, args.repeat, args.keys)
        results[name] = (bracketed, burst, latency)
        print("%-11s %14.1f %10.2f %14.1f %14.3f %14.3f" % (
            name, bracketed * 1e3, bracketed / floor, burst * 1e3,
            latency[0] * 1e3, latency[100_000] * 1e3))
    if args.baseline:
        (b1, k1, l1), (b0, k0, l0) = results["this build"], results["baseline"]
        print("this build / baseline: 1 MB paste %.2f, 100 KB keys %.2f, key at 0 %.2f, "
              "key at 100K %.2f" % (b1 / b0, k1 / k0, l1[0] / l0[0], l1[100_000] / l0[100_000]))


if __name__ == "__main__":
    main()
