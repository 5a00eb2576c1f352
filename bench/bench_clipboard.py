"""Cost of clipboard.set_text / get_text against running the same tool from a
shell, in a small host process and in one that holds 2 GB of touched memory.

Runs xclip against a private Xvfb. Prints per-call times and the ratios
(module call / shell call), all measured in this one run. For contrast it
also times Python's own subprocess.run of the tool, which forks the host.

Usage: python bench/bench_clipboard.py [--calls N] [--hold-gb G]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from clipboard_servers import xvfb_server  # noqa: E402

SET_TOOL = ["xclip", "-selection", "clipboard"]
GET_TOOL = ["xclip", "-selection", "clipboard", "-o"]

# Runs in a fresh interpreter that first takes the requested memory.
HOST = r"""
import subprocess, sys, time
import _kirv_prompt
calls, hold_gb = int(sys.argv[1]), float(sys.argv[2])
ballast = b"\x01" * int(hold_gb * (1 << 30))  # filled, so every page is touched
clip = _kirv_prompt.clipboard

def per_call(action):
    start = time.perf_counter()
    for _ in range(calls):
        action()
    return (time.perf_counter() - start) / calls

assert clip.set_text("x") and clip.get_text() == "x"
null = subprocess.DEVNULL
print(per_call(lambda: clip.set_text("x")))
print(per_call(lambda: clip.get_text()))
print(per_call(lambda: subprocess.run(%r, input=b"x", stdout=null, stderr=null)))
print(len(ballast) >> 30)
""" % (SET_TOOL,)

SHELL_SET = 'i=0; while [ $i -lt %d ]; do printf x | xclip -selection clipboard; i=$((i+1)); done'
SHELL_GET = ('i=0; while [ $i -lt %d ]; do xclip -selection clipboard -o >/dev/null; '
             'i=$((i+1)); done')


def shell_per_call(script, calls, env):
    start = time.perf_counter()
    subprocess.run(["sh", "-c", script % calls], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    return (time.perf_counter() - start) / calls


def host_per_call(calls, hold_gb, env):
    done = subprocess.run([sys.executable, "-c", HOST, str(calls), str(hold_gb)], env=env,
                          check=True, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=600)
    set_time, get_time, fork_time, _ = (float(line) for line in done.stdout.split())
    return set_time, get_time, fork_time


def private_path(folder):
    """Only xclip among the clipboard tools, so the module chooses it."""
    os.symlink(shutil.which("xclip"), os.path.join(folder, "xclip"))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--hold-gb", type=float, default=2.0)
    options = parser.parse_args()
    with xvfb_server() as display, tempfile.TemporaryDirectory() as folder:
        env = {"PATH": private_path(folder), "HOME": folder, "LANG": "C.UTF-8", **display}
        shell_env = dict(env, PATH=folder + ":/usr/bin:/bin")
        print("%-10s %12s %12s %8s %12s %12s %8s %16s" % (
            "host", "set_text ms", "shell ms", "ratio", "get_text ms", "shell ms", "ratio",
            "fork+exec ms"))
        for hold_gb in (0.0, options.hold_gb):
            set_time, get_time, fork_time = host_per_call(options.calls, hold_gb, env)
            shell_set = shell_per_call(SHELL_SET, options.calls, shell_env)
            shell_get = shell_per_call(SHELL_GET, options.calls, shell_env)
            print("%-10s %12.3f %12.3f %8.2f %12.3f %12.3f %8.2f %16.3f" % (
                "%.1f GB" % hold_gb, set_time * 1e3, shell_set * 1e3, set_time / shell_set,
                get_time * 1e3, shell_get * 1e3, get_time / shell_get, fork_time * 1e3))


if __name__ == "__main__":
    main()
