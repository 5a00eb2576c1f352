"""Shift+Enter in real terminals: xterm and kitty under Xvfb, typed with
xdotool, and tmux with extended-keys, typed with send-keys. A script in the
terminal reads what the terminal sends before and after the prompts and runs
the prompts, each writing what it got to a log file; the terminal's own
output log shows what the prompts turned on and off."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from clipboard_servers import stop, xvfb_server

TIMEOUT = 30

DRIVER = r"""
import json, os, sys, termios, tty
log_path, mode = sys.argv[1], sys.argv[2]

def log(**entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")

def raw_read(name):
    # What a program that asks for nothing gets, up to an "x".
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    log(ready=name)
    data = b""
    while not data.endswith(b"x"):
        data += os.read(0, 100)
    termios.tcsetattr(0, termios.TCSANOW, saved)
    log(read=name, bytes=data.decode("latin-1"))

if mode == "raw":
    raw_read(sys.argv[3])
    sys.exit()
import _kirv_prompt
ask = _kirv_prompt.input.multiline_input
raw_read("before")
log(prompt=1)
log(result=ask("> "))
raw_read("after the prompt")
log(prompt=2)
try:
    ask("> ")
except KeyboardInterrupt:
    log(result="KeyboardInterrupt")
log(prompt=3, pid=os.getpid())
ask("> ")
"""

MODES = {"kitty": (b"\x1b[>1u", b"\x1b[<u"), "other keys": (b"\x1b[>4;2m", b"\x1b[>4m")}


class Run:
    """The driver's log and the terminal's output log, read as they grow."""

    def __init__(self, folder, output_log):
        self.folder = folder
        self.log_path = os.path.join(folder, "log")
        self.output_log = output_log
        self.driver = os.path.join(folder, "driver.py")
        with open(self.driver, "w") as f:
            f.write(DRIVER)

    def command(self):
        """The shell command the terminal runs: the prompts, then a reader after SIGTERM."""
        py, driver, log = sys.executable, self.driver, self.log_path
        return "'%s' '%s' '%s' main; '%s' '%s' '%s' raw 'after SIGTERM'" % (
            py, driver, log, py, driver, log)

    def entries(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def output(self):
        try:
            with open(self.output_log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait(self, predicate, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; log %r; output %r"
                                     % (what, self.entries(), self.output()[-300:]))
            time.sleep(0.02)

    def wait_entry(self, **entry):
        def found():
            return any(all(e.get(k) == v for k, v in entry.items()) for e in self.entries())
        self.wait(found, repr(entry))
        return next(e for e in self.entries() if all(e.get(k) == v for k, v in entry.items()))

    def wait_mode_on(self, mode, times):
        on = MODES[mode][0]
        self.wait(lambda: self.output().count(on) >= times, "%s on, %d times" % (mode, times))

    def read(self, name):
        return self.wait_entry(read=name)["bytes"]


def switches(output):
    """The keyboard modes turned on and off, in order."""
    names = {b">1u": "kitty on", b"<u": "kitty off", b">4;2m": "other keys on",
             b">4m": "other keys off"}
    return [names[m] for m in re.findall(rb"\x1b\[(>1u|<u|>4;2m|>4m)", output)]


def play(run, keys, mode):
    """The whole scene, `keys` typing into the terminal; returns what the
    terminal sent a plain reader before, after the prompt and after SIGTERM."""
    shift_enter, ctrl_enter, alt_enter, ctrl_c = (keys.shift_enter, keys.ctrl_enter,
                                                  keys.alt_enter, keys.ctrl_c)
    probe = [shift_enter, ctrl_enter] + ([alt_enter] if alt_enter else [])
    sent = {}
    run.wait_entry(ready="before")
    keys.press(*probe, "x")
    sent["before"] = run.read("before")

    run.wait_entry(prompt=1)
    run.wait_mode_on(mode, 1)
    keys.type("a")
    keys.press(shift_enter)
    keys.type("b")
    keys.press(ctrl_enter)
    keys.type("c")
    if alt_enter:
        keys.press(alt_enter)
        keys.type("d")
    keys.press(keys.enter)
    run.wait_entry(result="a\nb\nc\nd" if alt_enter else "a\nb\nc")

    run.wait_entry(ready="after the prompt")
    keys.press(*probe, "x")
    sent["after the prompt"] = run.read("after the prompt")

    run.wait_entry(prompt=2)
    run.wait_mode_on(mode, 2)  # remembered: on at once, nothing asked
    keys.type("z")
    keys.press(ctrl_c)
    run.wait_entry(result="KeyboardInterrupt")

    pid = run.wait_entry(prompt=3)["pid"]
    run.wait_mode_on(mode, 3)
    os.kill(pid, signal.SIGTERM)
    run.wait_entry(ready="after SIGTERM")
    keys.press(*probe, "x")
    sent["after SIGTERM"] = run.read("after SIGTERM")

    output = run.output()
    assert output.count(b"\x1b[?u\x1b[c") == 1
    assert switches(output) == [mode + " on", mode + " off"] * 3
    return sent


def assert_plain(sent):
    """The terminal sends what it sent before the prompts, to a program that
    asked for nothing: no key in a reported form."""
    assert sent["after the prompt"] == sent["after SIGTERM"] == sent["before"], sent
    assert not re.search(r"\x1b\[\d+(;\d+)*[u~]", sent["before"]), sent


# --- xterm and kitty under Xvfb ----------------------------------------------------------

def require(*programs):
    for program in programs:
        if shutil.which(program) is None:
            pytest.skip("%s is not installed" % program)


class XdotoolKeys:
    """Keys typed into one window through the X server, as a keyboard would."""

    enter, shift_enter, ctrl_enter, ctrl_c = "Return", "shift+Return", "ctrl+Return", "ctrl+c"

    def __init__(self, env, window, alt_enter):
        self.env, self.window, self.alt_enter = env, window, alt_enter

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=TIMEOUT)

    def press(self, *keys):
        self._xdotool("windowfocus", "--sync", self.window)
        self._xdotool("key", "--delay", "40", *keys)

    def type(self, text):
        self._xdotool("windowfocus", "--sync", self.window)
        self._xdotool("type", "--delay", "40", text)


def find_window(title, env, process):
    """The window's id, once the terminal has opened it. xdotool dies of an X
    error when a window it looks at closes during the search (kitty opens
    and closes some as it starts): then it looks again."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^%s$" % title],
                               env=env, capture_output=True, text=True,
                               timeout=max(1.0, deadline - time.monotonic()))
        if found.returncode == 0:
            return found.stdout.split()[0]
        assert "X Error" in found.stderr and process.poll() is None \
            and time.monotonic() < deadline, "no window %s: %s" % (title, found.stderr)


@contextlib.contextmanager
def terminal_window(argv, title, env):
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        yield find_window(title, env, process)
    finally:
        stop(process)


def x_env(display):
    env = dict(os.environ, LC_ALL="C.UTF-8", **display)
    for name in ("TMUX", "WAYLAND_DISPLAY", "TERM"):
        env.pop(name, None)
    return env


def test_xterm_tells_shift_and_ctrl_enter_apart_while_the_prompt_runs(tmp_path):
    require("Xvfb", "xterm", "xdotool")
    with xvfb_server("1024x768x24") as display:
        run = Run(str(tmp_path), str(tmp_path / "xterm.log"))
        title = "kirv-xterm-%d" % os.getpid()
        argv = ["xterm", "-title", title, "-l", "-lf", run.output_log, "-e", "sh", "-c",
                run.command()]
        with terminal_window(argv, title, x_env(display)) as window:
            # xterm's Alt+Enter makes the window full-screen: never sent.
            sent = play(run, XdotoolKeys(x_env(display), window, None), "other keys")
    assert_plain(sent)


def test_kitty_tells_shift_and_ctrl_enter_apart_while_the_prompt_runs(tmp_path):
    require("Xvfb", "kitty", "xdotool")
    with xvfb_server("1024x768x24") as display:
        run = Run(str(tmp_path), str(tmp_path / "kitty.bytes"))
        title = "kirv-kitty-%d" % os.getpid()
        env = dict(x_env(display), LIBGL_ALWAYS_SOFTWARE="1")
        argv = ["kitty", "--config", "NONE", "--title", title, "--dump-bytes", run.output_log,
                "sh", "-c", run.command()]
        with terminal_window(argv, title, env) as window:
            sent = play(run, XdotoolKeys(env, window, "alt+Return"), "kitty")
    assert_plain(sent)


# --- tmux with extended-keys ----------------------------------------------------------

class TmuxKeys:
    """Keys sent into a pane by tmux itself, encoded as the pane asked."""

    enter, shift_enter, ctrl_enter, alt_enter = "Enter", "S-Enter", "C-Enter", "M-Enter"
    ctrl_c = "C-c"

    def __init__(self, tmux):
        self.tmux = tmux

    def press(self, *keys):
        for key in keys:
            self.tmux("send-keys", key)

    def type(self, text):
        self.tmux("send-keys", "-l", text)


def test_tmux_with_extended_keys_tells_shift_and_ctrl_enter_apart(tmp_path):
    require("tmux")
    run = Run(str(tmp_path), str(tmp_path / "pane.log"))
    conf = tmp_path / "tmux.conf"
    conf.write_text("set -g extended-keys on\n")
    socket = str(tmp_path / "tmux.socket")
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.pop("TMUX", None)

    def tmux(*args):
        subprocess.run(["tmux", "-S", socket, "-f", str(conf), *args], env=env, check=True,
                       timeout=TIMEOUT, capture_output=True)

    tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "kirv", run.command())
    try:
        tmux("pipe-pane", "-O", "-t", "kirv", "cat >> '%s'" % run.output_log)
        sent = play(run, TmuxKeys(lambda *a: tmux(a[0], "-t", "kirv", *a[1:])), "other keys")
    finally:
        subprocess.run(["tmux", "-S", socket, "kill-server"], env=env, timeout=TIMEOUT,
                       capture_output=True)
    assert_plain(sent)
