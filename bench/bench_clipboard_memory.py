"""Peak memory of clipboard.get_text for a large clipboard, as a multiple of
the text's UTF-8 size: how much the process's peak resident size grows
during the call (its high-water mark before and after, in a fresh
interpreter).

A stand-in xclip gives a file's bytes, so only the module's own memory is
measured. Texts: ASCII; ASCII with one invalid byte (the str then takes two
bytes a character); Cyrillic (two UTF-8 bytes, two in the str); CJK (three
UTF-8 bytes, two in the str); ASCII with one emoji (the str takes four
bytes a character). Prints the growth over the UTF-8 size and over the
size of the str itself.

Usage: python bench/bench_clipboard_memory.py [--mib N]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HOST = r"""
import resource, sys
import _kirv_prompt
def peak():
    # This process's own high-water mark: ru_maxrss also counts what the
    # process that started it held when it forked.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * (1 if sys.platform == "darwin" else 1024)
_kirv_prompt.clipboard.get_text(False, False)  # the tool chosen, the code paged in
with open(sys.argv[1], "rb") as f:
    size = f.seek(0, 2)
before = peak()
with open(sys.argv[2], "w") as flag:
    flag.write("1")
text = _kirv_prompt.clipboard.get_text(False, False)
grown = peak() - before
str_size = sys.getsizeof(text)
assert len(text) > 0
print(grown / size, grown / str_size, size, str_size)
"""

TOOL = """#!/bin/sh
PATH=/usr/bin:/bin
if [ -f "$BIG_FLAG" ]; then exec cat "$BIG_FILE"; fi
printf x
"""

TEXTS = [
    ("ASCII", lambda n: b"abcdefghijklmnopqrstuvwxyz0123456789 \n" * (n // 38 + 1)),
    ("ASCII, one invalid byte", lambda n: b"\xff" + b"abcdefg\n" * (n // 8 + 1)),
    ("Cyrillic", lambda n: "\u0436\u0437\u0438\n".encode() * (n // 7 + 1)),
    ("CJK", lambda n: "\u4e2d\u6587\u5b57\n".encode() * (n // 10 + 1)),
    ("ASCII, one emoji", lambda n: "\U0001f600".encode() + b"abcdefg\n" * (n // 8 + 1)),
]


def measure(folder, text):
    big = os.path.join(folder, "big")
    flag = os.path.join(folder, "flag")
    with open(big, "wb") as f:
        f.write(text)
    if os.path.exists(flag):
        os.unlink(flag)
    env = {"PATH": os.path.join(folder, "bin"), "DISPLAY": ":kirv-stand-in",
           "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8",
           "BIG_FILE": big, "BIG_FLAG": flag}
    done = subprocess.run([sys.executable, "-c", HOST, big, flag], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    out = done.stdout.split()
    return float(out[0]), float(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "bin"))
        tool = os.path.join(folder, "bin", "xclip")
        with open(tool, "w") as f:
            f.write(TOOL)
        os.chmod(tool, 0o755)
        print("get_text of %d MiB: peak growth / UTF-8 size, / str size" % args.mib, flush=True)
        for name, make in TEXTS:
            over_bytes, over_str = measure(folder, make(args.mib << 20)[: args.mib << 20])
            print("  %-24s %.2fx  %.2fx" % (name, over_bytes, over_str))


if __name__ == "__main__":
    main()
