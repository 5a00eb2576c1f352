"""Cost of clipboard.set_text / get_text against running the same tools from a
shell, in a small host process and in one that holds 2 GB of touched memory,
on this kernel and with the system calls of older kernels and qemu's clone
rules (tests/tools/oldkernel.c), which the shell loops get too.

Runs xclip against a private Xvfb. A set through xclip reads the text back
before it returns, so its shell loop runs the same two tools. Prints
per-call times and the ratios (module call / shell call), all measured in
this one run, and the CPU time of the keeper process while a tool sleeps.
For contrast it also times Python's own subprocess.run of the tool, which
forks the host.

Usage: python bench/bench_clipboard.py [--calls N] [--hold-gb G] [--kernels K,...]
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

# The keeper's CPU time while a stand-in tool sleeps a second: its run time
# from /proc (in ns) between 0.2 s and 0.9 s into the call, in ms per second.
WAITING = r"""
import os, threading, time
import _kirv_prompt
def keeper_cpu():
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as f:
            for pid in f.read().split():
                with open("/proc/%s/schedstat" % pid) as stat:
                    return int(stat.read().split()[0]) / 1e9
    raise SystemExit("no keeper found")
call = threading.Thread(target=_kirv_prompt.clipboard.get_text)
call.start()
time.sleep(0.2)
first = keeper_cpu()
time.sleep(0.7)
print((keeper_cpu() - first) / 0.7 * 1e3)
call.join()
"""

SHELL_SET = ('i=0; while [ $i -lt %d ]; do printf x | xclip -selection clipboard; '
             'xclip -selection clipboard -o >/dev/null; i=$((i+1)); done')
SHELL_GET = ('i=0; while [ $i -lt %d ]; do xclip -selection clipboard -o >/dev/null; '
             'i=$((i+1)); done')


def shell_per_call(script, calls, env, launcher):
    start = time.perf_counter()
    subprocess.run(launcher + ["sh", "-c", script % calls], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)
    return (time.perf_counter() - start) / calls


def host_per_call(calls, hold_gb, env, launcher):
    done = subprocess.run(launcher + [sys.executable, "-c", HOST, str(calls), str(hold_gb)],
                          env=env, check=True, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=600)
    set_time, get_time, fork_time, _ = (float(line) for line in done.stdout.split())
    return set_time, get_time, fork_time


def keeper_cpu(folder, launcher):
    """CPU ms per second of the keeper while a stand-in tool sleeps."""
    os.makedirs(os.path.join(folder, "sleeper"), exist_ok=True)
    tool = os.path.join(folder, "sleeper", "xclip")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\nexec /bin/sleep 1\n")
    os.chmod(tool, 0o755)
    env = {"PATH": os.path.dirname(tool), "DISPLAY": ":kirv-bench", "LANG": "C.UTF-8"}
    done = subprocess.run(launcher + [sys.executable, "-c", WAITING], env=env, check=True,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return float(done.stdout)


def launcher_for(kernel, folder):
    if kernel == "native":
        return []
    path = os.path.join(folder, "oldkernel")
    if not os.path.exists(path):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools",
                              "oldkernel.c")
        subprocess.run(["cc", "-O2", "-o", path, source], check=True)
    return [path, kernel]


def private_path(folder):
    """Only xclip among the clipboard tools, so the module chooses it."""
    os.symlink(shutil.which("xclip"), os.path.join(folder, "xclip"))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--hold-gb", type=float, default=2.0)
    parser.add_argument("--kernels", default="native,3.10,4.15,5.4,5.10,qemu")
    options = parser.parse_args()
    with xvfb_server() as display, tempfile.TemporaryDirectory() as folder:
        env = {"PATH": private_path(folder), "HOME": folder, "LANG": "C.UTF-8", **display}
        shell_env = dict(env, PATH=folder + ":/usr/bin:/bin")
        print("%-7s %-7s %12s %12s %6s %12s %12s %6s %10s %12s" % (
            "kernel", "host", "set_text ms", "shell ms", "ratio", "get_text ms", "shell ms",
            "ratio", "fork ms", "keeper cpu"))
        for kernel in options.kernels.split(","):
            launcher = launcher_for(kernel, folder)
            waiting = keeper_cpu(folder, launcher)
            for hold_gb in (0.0, options.hold_gb):
                set_time, get_time, fork_time = host_per_call(options.calls, hold_gb, env,
                                                              launcher)
                shell_set = shell_per_call(SHELL_SET, options.calls, shell_env, launcher)
                shell_get = shell_per_call(SHELL_GET, options.calls, shell_env, launcher)
                print("%-7s %-7s %12.3f %12.3f %6.2f %12.3f %12.3f %6.2f %10.3f %7.2f ms/s" % (
                    kernel, "%.1f GB" % hold_gb, set_time * 1e3, shell_set * 1e3,
                    set_time / shell_set, get_time * 1e3, shell_get * 1e3,
                    get_time / shell_get, fork_time * 1e3, waiting))


if __name__ == "__main__":
    main()
