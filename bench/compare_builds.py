"""Keystroke latency of this build against another build of the module, in
turns, so that a loaded machine weighs on both alike.

Build the other one into a folder of its own, then run with the Python 3.9
that has this build installed:
    pip install --no-build-isolation --target /tmp/base-site /path/to/other/checkout
    python bench/compare_builds.py /tmp/base-site [--rounds 16] [--keys 200]

Not one of bench/run's benchmarks: it needs the other build.
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_typing  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", help="folder holding the other build's _kirv_prompt")
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--keys", type=int, default=200)
    args = parser.parse_args()
    text = bench_typing.sample_text(10_000)
    builds = {"this": None, "other": {"PYTHONPATH": os.path.abspath(args.other)}}
    medians = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, env in builds.items():
            median, _ = bench_typing.typing(text, False, args.keys, env)
            medians[name].append(median)
    print("keystroke to screen, multiline_edit, 10 KB text, %d rounds of %d keys"
          % (args.rounds, args.keys))
    for name, values in medians.items():
        print("%-6s median of the rounds' medians %8.3f ms"
              % (name, statistics.median(values) * 1e3))
    print("latency ratio this / other: %.3f"
          % (statistics.median(medians["this"]) / statistics.median(medians["other"])))


if __name__ == "__main__":
    main()
