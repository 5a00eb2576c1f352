"""Runs one prompt of _kirv_prompt in a child Python on a fresh pseudo-terminal.

The child's terminal output is fed into a pyte screen of the same size, keys
are written to the pty master as a terminal would send them, and the child
reports its result and the termios attributes of stdin before and after the
call through a side file, never through the terminal.
"""

import fcntl
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

import pyte

# Keys as a terminal sends them; each is written with one os.write.
UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
CTRL_UP, CTRL_DOWN = "\x1b[1;5A", "\x1b[1;5B"
CTRL_RIGHT, CTRL_LEFT = "\x1b[1;5C", "\x1b[1;5D"
HOME, END = "\x1b[H", "\x1b[F"
DELETE, CTRL_DELETE = "\x1b[3~", "\x1b[3;5~"
BACKSPACE, ALT_BACKSPACE = "\x7f", "\x1b\x7f"
ENTER, TAB, ESC = "\r", "\t", "\x1b"
CTRL_A, CTRL_C, CTRL_D, CTRL_E = "\x01", "\x03", "\x04", "\x05"
CTRL_K, CTRL_N, CTRL_U, CTRL_V, CTRL_W = "\x0b", "\x0e", "\x15", "\x16", "\x17"
CTRL_O, CTRL_Y, CTRL_Z, CTRL_UNDERSCORE = "\x0f", "\x19", "\x1a", "\x1f"
ALT_ENTER = "\x1b\r"

TIMEOUT_SENTINEL = "KIRV_TIMEOUT_ERROR"
ABORTED_SENTINEL = "EDITING_ABORTED"

# Longer than the decoder's 20 ms wait after ESC and 10 ms between sequence
# bytes, so that consecutive keys are never merged into one sequence.
KEY_GAP = 0.06

DONE_MARK = "<prompt returned>"

CHILD_SCRIPT = r"""
import json, os, signal, sys, termios, threading
# A program started from a shell in a terminal has the default actions, even
# when these tests run in a background job or under nohup, which ignore some.
signal.signal(signal.SIGINT, signal.default_int_handler)
for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
    signal.signal(sig, signal.SIG_DFL)
job = json.loads(sys.argv[1])
job["args"] = [bytes.fromhex(a["hex"]) if isinstance(a, dict) else a for a in job["args"]]
report = {}
out = open(job["out"], "w")

def attrs():
    try:
        return repr(termios.tcgetattr(0))
    except termios.error as exc:
        return "error: %s" % (exc,)

def call(func):
    try:
        results = [func(*job["args"], **job["kwargs"]) for _ in range(job["repeat"])]
        report["result"] = results[0] if job["repeat"] == 1 else results
    except BaseException as exc:
        report["exception"] = type(exc).__name__
        report["message"] = str(exc)

try:
    import _kirv_prompt
    func = getattr(_kirv_prompt.input, job["func"])
    exec(job["setup"])
    if job["sigint_returns"]:
        signal.signal(signal.SIGINT, lambda signum, frame: None)
    report["before"] = attrs()
    sys.stdout.write(job["preamble"])
    sys.stdout.flush()
    if job["close_stdout"]:
        os.close(1)
    if job["thread"]:
        worker = threading.Thread(target=call, args=(func,))
        worker.start()
        try:
            while worker.is_alive():
                worker.join(0.05)
        except KeyboardInterrupt:
            report["main_exception"] = "KeyboardInterrupt"
            worker.join()
    else:
        call(func)
    report["after"] = attrs()
    if job["watch"]:
        report["watched_existed"] = os.path.exists(job["watch"])
finally:
    json.dump(report, out)
    out.close()
if not job["close_stdout"]:
    print(DONE_MARK, flush=True)
""".replace("DONE_MARK", repr(DONE_MARK))


# A stand-in for a job-control shell: it makes the pty its controlling
# terminal, runs the prompt's child as a foreground job in a group of its
# own, takes the terminal back when the job stops, and on SIGUSR1 (the
# test's "fg") hands it over again and continues the job. An alarm bounds it;
# when it ends, the kernel hangs up on the job, stopped or not.
JOB_SHELL = r"""
import fcntl, json, os, signal, sys, termios
signal.alarm(60)
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
    os.execv(sys.executable, json.loads(sys.argv[1]))
try:
    os.setpgid(child, child)
    os.tcsetpgrp(0, child)
except OSError:
    pass  # the child has done both already
while True:
    _, status = os.waitpid(child, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status))
    os.tcsetpgrp(0, os.getpgrp())
    signal.sigwait([signal.SIGUSR1])
    os.tcsetpgrp(0, child)
    os.killpg(child, signal.SIGCONT)
"""


class Report(dict):
    """What the child reported: result or exception, attributes before/after."""

    @property
    def result(self):
        assert "exception" not in self, "prompt raised %s: %s" % (
            self["exception"], self.get("message"))
        return self["result"]

    @property
    def exception(self):
        return self.get("exception")

    @property
    def message(self):
        return self.get("message", "")

    def assert_restored(self):
        assert self["before"] == self["after"], (self["before"], self["after"])


class PtySession:
    """One child prompt on its own pty, screen read through pyte."""

    def __init__(self, func, *args, cols=80, rows=24, path_dirs=(), stdin_tty=True,
                 separate_stdin=False, thread=False, close_stdout=False,
                 sigint_returns=False, watch=None, env=None, preamble="", setup="",
                 new_session=True, repeat=1, job_shell=False, stdout_path=None, **kwargs):
        """`setup`: Python code the child runs before the prompt, with `func`,
        `job` and `report` at hand; `new_session` False keeps the child in the
        test's session (in a group of its own), where a stop signal stops it;
        `repeat` calls the prompt that many times and reports the results as a list;
        `job_shell` runs the child as the foreground job of a stand-in shell
        that owns the pty as its controlling terminal (see `fg`);
        `stdout_path` sends the child's stdout to that file instead of the pty."""
        self.cols, self.rows = cols, rows
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw_output = bytearray()
        self.workdir = tempfile.mkdtemp(prefix="kirv-pty-")
        self.out_path = os.path.join(self.workdir, "report.json")
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        # Keys go to the same terminal unless stdin gets a pty of its own,
        # which can then hang up while the screen stays.
        self.in_master, self.in_slave = os.openpty() if separate_stdin else (self.master,
                                                                             self.slave)
        os.set_blocking(self.master, False)
        os.set_blocking(self.in_master, False)
        # Bytes arguments travel as hex: JSON holds text only.
        args = [{"hex": a.hex()} if isinstance(a, bytes) else a for a in args]
        job = {"func": func, "args": args, "kwargs": kwargs, "thread": thread,
               "close_stdout": close_stdout, "sigint_returns": sigint_returns,
               "watch": watch, "out": self.out_path, "preamble": preamble, "setup": setup,
               "repeat": repeat}
        self.stderr = open(os.path.join(self.workdir, "stderr"), "w+")
        argv = [sys.executable, "-c", CHILD_SCRIPT, json.dumps(job)]
        if job_shell:
            argv = [sys.executable, "-c", JOB_SHELL, json.dumps(argv)]
        stdout = open(stdout_path, "w") if stdout_path else None
        self.proc = subprocess.Popen(
            argv,
            stdin=self.in_slave if stdin_tty else subprocess.DEVNULL,
            stdout=stdout or self.slave, stderr=self.stderr, env=child_env(path_dirs, env),
            start_new_session=new_session, preexec_fn=None if new_session else os.setpgrp,
            close_fds=True)
        if stdout:
            stdout.close()
        self.report = None

    # --- reading the screen -------------------------------------------------

    def pump(self, timeout):
        """Feeds whatever the child writes within `timeout` seconds into the screen."""
        if self.master is None:
            time.sleep(timeout)
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self._read_available()

    def _read_available(self):
        chunk = read_available(self.master)
        self.raw_output += chunk
        self.stream.feed(chunk)

    def pause(self, seconds):
        """A real pause that keeps reading the screen meanwhile."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.pump(left)

    @property
    def lines(self):
        return [line.rstrip() for line in self.screen.display]

    @property
    def text(self):
        return "\n".join(self.lines).rstrip("\n")

    @property
    def cursor(self):
        """(row, column), both 0-based as pyte counts them."""
        return self.screen.cursor.y, self.screen.cursor.x

    def wait_for(self, predicate, timeout=15, what="screen condition"):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; screen:\n%s\ncursor %r\n%s"
                                     % (what, self.text, self.cursor, self.child_stderr()))
            self.pump(0.02)

    def wait_text(self, text, timeout=15):
        self.wait_for(lambda: text in self.text, timeout, repr(text))

    def wait_lines(self, expected, timeout=15):
        """Waits until the top rows of the screen read `expected`."""
        expected = list(expected)
        self.wait_for(lambda: self.lines[:len(expected)] == expected, timeout,
                      "lines %r" % (expected,))

    def wait_ready(self, timeout=15):
        """Waits until the prompt has put the terminal into raw mode."""
        def raw():
            return not termios.tcgetattr(self.in_slave)[3] & (termios.ICANON | termios.ECHO)
        self.wait_for(raw, timeout, "raw mode")

    # --- typing -------------------------------------------------------------

    def send(self, data):
        """Writes `data` as one burst, reading the screen meanwhile so neither side blocks."""
        data = data.encode() if isinstance(data, str) else bytes(data)
        view = memoryview(data)
        while view:
            readable, writable, _ = select.select([self.master], [self.in_master], [], 1)
            if readable:
                self._read_available()
            if writable:
                try:
                    view = view[os.write(self.in_master, view):]
                except BlockingIOError:
                    pass
            elif self.proc.poll() is not None:
                raise AssertionError("the child ended with %d bytes not taken" % len(view))

    def keys(self, *keys, gap=KEY_GAP):
        """Types each key with one write, with a pause after each as a person would."""
        for key in keys:
            self.send(key)
            self.pause(gap)

    def job_pid(self):
        """The prompt's process under the stand-in shell."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def fg(self):
        """The stand-in shell's `fg`: the stopped job gets the terminal and continues."""
        self.proc.send_signal(signal.SIGUSR1)

    def hangup(self):
        """Closes the master of stdin's terminal, as when the terminal goes away."""
        if self.in_master == self.master:
            self.master = None
        os.close(self.in_master)
        self.in_master = None

    # --- the end ------------------------------------------------------------

    def finish(self, timeout=30):
        """Waits for the child to exit and returns its report."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("prompt did not return; screen:\n%s\n%s"
                                     % (self.text, self.child_stderr()))
            self.pump(0.02)
        self.pump(0)
        with open(self.out_path) as f:
            self.report = Report(json.load(f))
        assert "before" in self.report, self.child_stderr()
        return self.report

    def done(self):
        return self.proc.poll() is not None

    def child_stderr(self):
        self.stderr.seek(0)
        return "child stderr:\n" + self.stderr.read()

    def close(self):
        # The child leads a process group of its own: the clipboard tools it
        # started are in it too, and go with it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for fd in {self.master, self.slave, self.in_master, self.in_slave} - {None}:
            os.close(fd)
        self.master = self.slave = self.in_master = self.in_slave = None
        self.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Bounds on what a user waits for: generous enough for a loaded two-core
# machine, far below what the faults they guard against take (for ever, or a
# whole extra period). An emulated machine runs everything several times
# slower and scales them with KIRV_TEST_TIME_SCALE.
MARGIN = 0.4 * float(os.environ.get("KIRV_TEST_TIME_SCALE", "1"))


def read_available(fd):
    """What a pty's non-blocking master holds now, without waiting."""
    got = bytearray()
    while True:
        try:
            chunk = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            return bytes(got)
        if not chunk:
            return bytes(got)
        got += chunk


def fresh_attributes():
    """The attributes of a new pty: what every test pty starts with."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)


def child_env(path_dirs, extra):
    """The child's environment: a UTF-8 locale and only the given tool directories on PATH."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("TMUX", "DISPLAY", "WAYLAND_DISPLAY", "PYTHONSTARTUP")}
    env.update(LC_ALL="C.UTF-8", TERM="xterm-256color", PATH=":".join(path_dirs) or "/nonexistent")
    env.update(extra or {})
    return env


def run_without_tty(code, timeout=30):
    """Runs Python `code` in a child whose stdin is not a terminal."""
    return subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout,
                          env=child_env((), None))
