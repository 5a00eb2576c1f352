"""Real clipboard servers for tests and benchmarks: Xvfb, a private tmux
server, headless sway.

Each context manager starts its server, yields the environment a client
needs to reach it, and stops the server on leaving. The pytest fixtures wrap
them and skip only when the server's program is not installed.
"""
import contextlib
import os
import pwd
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

START_TIMEOUT = 20


class MissingProgram(Exception):
    pass


def require(program):
    path = shutil.which(program)
    if path is None:
        raise MissingProgram("%s is not installed" % program)
    return path


def as_fixture(server, name):
    """A pytest fixture around a server's context manager."""
    def fixture():
        try:
            context = server()
            env = context.__enter__()
        except MissingProgram as missing:
            pytest.skip(str(missing))
        try:
            yield env
        finally:
            context.__exit__(None, None, None)
    fixture.__doc__ = server.__doc__
    return pytest.fixture(fixture, name=name)


def stop(process):
    """Ends a server and everything in its process group."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=5)


def read_display_number(fd, process):
    """Xvfb writes its display number and a line feed once it accepts clients."""
    text = b""
    deadline = time.monotonic() + START_TIMEOUT
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or process.poll() is not None:
            raise RuntimeError("Xvfb did not start")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 64)
            if not chunk:
                raise RuntimeError("Xvfb closed its display pipe")
            text += chunk
    return int(text)


@contextlib.contextmanager
def xvfb_server(screen="320x200x24"):
    """A fresh X server, so every test starts with an empty clipboard."""
    program = require("Xvfb")
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        [program, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", screen],
        pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    try:
        number = read_display_number(read_end, process)
        yield {"DISPLAY": ":%d" % number}
    finally:
        os.close(read_end)
        stop(process)


@contextlib.contextmanager
def private_tmux_server():
    """A private tmux server, reached through TMUX as a client inside it would."""
    program = require("tmux")
    folder = tempfile.mkdtemp(prefix="kirv-tmux-")
    socket = os.path.join(folder, "socket")
    base = [program, "-S", socket, "-f", "/dev/null"]
    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "TERM": "xterm"}
    subprocess.run(base + ["new-session", "-d", "-x", "80", "-y", "24"], env=env,
                   check=True, timeout=START_TIMEOUT, stdin=subprocess.DEVNULL)
    try:
        pid = subprocess.run(base + ["display-message", "-p", "#{pid}"], env=env, check=True,
                             timeout=START_TIMEOUT, capture_output=True, text=True).stdout.strip()
        yield {"TMUX": "%s,%s,0" % (socket, pid), "socket": socket}
    finally:
        subprocess.run(base + ["kill-server"], env=env, timeout=START_TIMEOUT,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)


def wait_for_socket(folder, process):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("sway exited with status %s" % process.returncode)
        for name in sorted(os.listdir(folder)):
            if name.startswith("wayland-") and not name.endswith(".lock"):
                return name
        time.sleep(0.05)
    raise RuntimeError("sway did not create its socket")


@contextlib.contextmanager
def sway_server():
    """Headless sway as an unprivileged user: sway refuses to run as root."""
    program = require("sway")
    setpriv = require("setpriv")
    user = pwd.getpwnam("nobody")
    folder = tempfile.mkdtemp(prefix="kirv-sway-")
    runtime = os.path.join(folder, "runtime")
    os.mkdir(runtime, 0o700)
    os.chown(runtime, user.pw_uid, user.pw_gid)
    config = os.path.join(folder, "config")
    with open(config, "w"):
        pass
    os.chmod(folder, 0o755)
    os.chmod(config, 0o644)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": runtime,
        "XDG_RUNTIME_DIR": runtime,
        "WLR_BACKENDS": "headless",
        "WLR_LIBINPUT_NO_DEVICES": "1",
        "WLR_RENDERER": "pixman",
    }
    process = subprocess.Popen(
        [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", program, "-c", config],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        display = wait_for_socket(runtime, process)
        yield {"WAYLAND_DISPLAY": display, "XDG_RUNTIME_DIR": runtime}
    finally:
        stop(process)
        shutil.rmtree(folder, ignore_errors=True)


xvfb = as_fixture(xvfb_server, "xvfb")
tmux_server = as_fixture(private_tmux_server, "tmux_server")
sway = as_fixture(sway_server, "sway")
