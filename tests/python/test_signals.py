"""A terminal that always comes back: signals, stops, timeouts under signals,
hang-ups, busy terminals, two prompts at once and resizes, each through a
real pseudo-terminal (resizes through a private tmux server)."""

import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from pty_harness import (CTRL_C, CTRL_D, CTRL_Z, DONE_MARK, ENTER, LEFT, MARGIN, TIMEOUT_SENTINEL,
                         Report, fresh_attributes)


def started(prompt, *args, keys=("ab",), **kwargs):
    """A prompt that waits with "ab" typed."""
    session = prompt("multiline_input", "> ", *args, **kwargs)
    session.wait_ready()
    session.keys(*keys)
    session.wait_lines(["> ab"])
    return session


def seconds_until(session, predicate, timeout=10):
    start = time.monotonic()
    session.wait_for(predicate, timeout)
    return time.monotonic() - start


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_state(session, state, pid=None):
    pid = pid or session.proc.pid
    session.wait_for(lambda: process_state(pid) == state, 10, "process state %s" % state)


# --- 1. signals that end the process ---------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
def test_fatal_signal_restores_the_terminal_and_kills(prompt, sig):
    session = started(prompt)
    os.kill(session.proc.pid, sig)
    session.wait_for(session.done, 10, "the child's death")
    session.pump(0.1)
    assert session.proc.returncode == -sig
    assert termios.tcgetattr(session.slave) == fresh_attributes()
    assert session.lines[0] == "> ab"
    assert session.cursor == (1, 0), "the current line was not ended"


# --- 2. signals that Python handles ----------------------------------------------

RAISING_USR1 = """
import signal
def on_usr1(signum, frame):
    raise LookupError("from the handler")
signal.signal(signal.SIGUSR1, on_usr1)
"""

# The handler notes each call in the report; the test reads it at the end.
RETURNING_USR1 = """
import signal, time
report["handled"] = []
signal.signal(signal.SIGUSR1, lambda signum, frame: report["handled"].append(time.monotonic()))
"""


@pytest.mark.parametrize("sig, setup, exception", [
    (signal.SIGINT, "", "KeyboardInterrupt"),
    (signal.SIGUSR1, RAISING_USR1, "LookupError"),
    (signal.SIGTERM, RAISING_USR1.replace("SIGUSR1", "SIGTERM"), "LookupError"),
], ids=["sigint", "raising-handler", "host-handled-sigterm"])
def test_python_handler_that_raises_ends_the_prompt(prompt, sig, setup, exception):
    session = started(prompt, setup=setup)
    os.kill(session.proc.pid, sig)
    assert seconds_until(session, lambda: DONE_MARK in session.text) < 0.1 + MARGIN
    report = session.finish()
    assert report.exception == exception
    report.assert_restored()
    assert session.lines[:2] == ["> ab", DONE_MARK]


def test_python_handler_that_returns_lets_editing_go_on(prompt):
    session = started(prompt, setup=RETURNING_USR1)
    sent = time.monotonic()
    os.kill(session.proc.pid, signal.SIGUSR1)
    session.pause(0.1 + MARGIN)
    session.keys("c", ENTER)
    report = session.finish()
    assert report.result == "abc"
    report.assert_restored()
    assert len(report["handled"]) == 1
    assert report["handled"][0] - sent < 0.1 + MARGIN, "the handler waited for a key"


# The handler notes when it ran in a file of its own, which the test reads
# while the prompt goes on.
NOTING_USR1 = """
import signal, time
def note_usr1(signum, frame):
    with open(job["out"] + ".usr1", "a") as f:
        f.write("%r\\n" % time.monotonic())
signal.signal(signal.SIGUSR1, note_usr1)
"""


def test_a_flood_of_input_never_holds_a_signal_up(prompt):
    session = started(prompt, setup=NOTING_USR1)
    noted = session.out_path + ".usr1"

    def handled():
        if not os.path.exists(noted):
            return []
        with open(noted) as f:
            return [float(line) for line in f.read().split()]

    # Lines of typed text (Ctrl+N ends each), written as fast as the terminal
    # takes them. A real queue still runs dry for moments, when the kernel
    # refills it late: the scripted loop test holds the flood without gaps.
    flood = ("flooded\x0e" * 512).encode()
    def delay(flooding):
        seen = len(handled())
        start = time.monotonic()
        while flooding and time.monotonic() - start < 0.3:
            session.send(flood)
        sent = time.monotonic()
        os.kill(session.proc.pid, signal.SIGUSR1)
        while len(handled()) == seen and time.monotonic() - sent < 3:
            if flooding:
                session.send(flood)
            else:
                session.pump(0.01)
        assert len(handled()) > seen, "the handler never ran"
        return handled()[-1] - sent

    # How long this machine takes now to run a handler in a waiting prompt.
    quiet = delay(False)
    flooded = delay(True)
    assert flooded < quiet + 0.1 + MARGIN, (quiet, flooded)
    session.keys(CTRL_C)
    report = session.finish()
    assert report.exception == "KeyboardInterrupt"
    report.assert_restored()


GIL_TICKER = """
import threading, time
report["ticks"] = 0
def tick():
    while True:
        report["ticks"] += 1
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
"""


def test_the_interpreter_lock_stays_released_while_the_user_types(prompt):
    session = started(prompt, setup=GIL_TICKER)
    session.pause(0.5)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "ab"
    assert report["ticks"] > 20


# --- 3. stop and continue ----------------------------------------------------------

def test_stop_gives_the_terminal_back_and_continue_takes_it_again(prompt):
    session = started(prompt, new_session=False)
    os.kill(session.proc.pid, signal.SIGTSTP)
    wait_state(session, "T")
    assert termios.tcgetattr(session.slave) == fresh_attributes()
    os.kill(session.proc.pid, signal.SIGCONT)
    session.wait_ready()
    session.wait_for(lambda: session.lines[1] == "> ab", 10, "the frame drawn again")
    session.keys(LEFT, "X", ENTER)
    report = session.finish()
    assert report.result == "aXb"
    report.assert_restored()


# The stop's own continue is handled once, whichever thread its handler
# runs on: the frame left on the screen and the one drawn afresh, no third.
def test_a_multi_row_prompt_is_drawn_once_after_stop_and_continue(prompt):
    text = "x" * 30
    session = prompt("multiline_input", "> ", cols=20, new_session=False, thread=True)
    session.wait_ready()
    session.keys(text)
    session.wait_lines(["> " + text[:18], text[18:]])
    for _ in range(3):
        os.kill(session.proc.pid, signal.SIGTSTP)
        wait_state(session, "T")
        os.kill(session.proc.pid, signal.SIGCONT)
        session.wait_ready()
    session.keys("y")
    session.wait_for(lambda: (text[18:] + "y") in session.text, 10, "the key drawn")
    session.pause(0.3)
    rows = [line for line in session.lines if line]
    assert rows == ["> " + text[:18], text[18:]] * 3 + ["> " + text[:18], text[18:] + "y"]
    session.keys(ENTER)
    assert session.finish().result == text + "y"


def test_continue_after_an_uncatchable_stop_takes_raw_mode_again(prompt):
    session = started(prompt, new_session=False)
    os.kill(session.proc.pid, signal.SIGSTOP)
    wait_state(session, "T")
    # A job-control shell puts its own attributes back while the job is stopped.
    termios.tcsetattr(session.slave, termios.TCSANOW, fresh_attributes())
    os.kill(session.proc.pid, signal.SIGCONT)
    session.wait_ready()
    session.keys(LEFT, "X", ENTER)
    report = session.finish()
    assert report.result == "aXb"
    report.assert_restored()


def test_ctrl_z_suspends_the_prompt_as_a_shell_job(prompt):
    session = started(prompt, keys=("ab", LEFT), job_shell=True)
    session.keys(CTRL_Z)
    wait_state(session, "T", session.job_pid())
    assert termios.tcgetattr(session.slave) == fresh_attributes()
    session.fg()
    session.wait_ready()
    session.wait_for(lambda: session.lines[1] == "> ab" and session.cursor == (1, 3), 10,
                     "the frame drawn again with its cursor")
    session.keys("X", ENTER)
    report = session.finish()
    assert report.result == "aXb"
    report.assert_restored()


# The prompt runs in a child of the job's first process, which waits for it
# in the same process group, as a wrapper script or a build tool does.
PARENT_IN_THE_JOB = """
child = os.fork()
if child:
    _, status = os.waitpid(child, 0)
    os._exit(os.waitstatus_to_exitcode(status))
"""


def test_ctrl_z_stops_a_parent_waiting_in_the_same_job(prompt):
    session = started(prompt, job_shell=True, setup=PARENT_IN_THE_JOB)
    parent = session.job_pid()
    with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
        child = int(f.read().split()[0])
    session.keys(CTRL_Z)
    # The shell sees its job stop only when the parent stops too.
    wait_state(session, "T", parent)
    wait_state(session, "T", child)
    assert termios.tcgetattr(session.slave) == fresh_attributes()
    session.fg()
    session.wait_ready()
    session.keys("c", ENTER)
    report = session.finish()
    assert report.result == "abc"
    report.assert_restored()


@pytest.mark.parametrize("options", [
    {},
    {"job_shell": True, "setup": "signal.signal(signal.SIGTSTP, signal.SIG_IGN)"},
], ids=["orphaned-group", "sigtstp-ignored"])
def test_ctrl_z_changes_nothing_where_the_job_cannot_stop(prompt, options):
    session = started(prompt, **options)
    drawn = len(session.raw_output)
    session.keys(CTRL_Z, "c")
    session.wait_lines(["> abc", ""])
    # The terminal was never given back: bracketed paste stayed on.
    assert b"\x1b[?2004l" not in session.raw_output[drawn:]
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "abc"
    report.assert_restored()


# --- 4. the idle timeout holds under signals --------------------------------------

# Only keys and applied pastes restart the idle timer: neither a resize nor
# a continue (a job-control supervisor may send one every few ms) does.
@pytest.mark.parametrize("sig, setup", [
    (signal.SIGUSR1, RETURNING_USR1),
    (signal.SIGWINCH, ""),
    (signal.SIGCONT, ""),
], ids=["python-handler", "window-size", "continue"])
@pytest.mark.parametrize("every", [0.001, 0.007, 0.2, 0.9])
def test_idle_timeout_holds_under_signals(prompt, sig, setup, every):
    session = prompt("multiline_input", "> ", timeout_ms=1000, setup=setup)
    session.wait_ready()
    start = due = time.monotonic()
    while DONE_MARK not in session.text and time.monotonic() - start < 5:
        if time.monotonic() >= due:
            os.kill(session.proc.pid, sig)
            due += every
        session.pump(min(every, 0.01))
    elapsed = time.monotonic() - start
    assert 0.9 < elapsed < 1.0 + MARGIN
    report = session.finish()
    assert report.result == TIMEOUT_SENTINEL
    report.assert_restored()


# --- 5. hang-ups -------------------------------------------------------------------

def test_hang_up_waits_only_what_remains_of_the_idle_timeout(prompt):
    session = prompt("multiline_input", "> ", timeout_ms=1000, separate_stdin=True)
    session.wait_ready()
    start = time.monotonic()
    session.pause(0.9)
    session.hangup()
    session.wait_text(DONE_MARK)
    assert time.monotonic() - start < 1.0 + MARGIN
    assert session.finish().result == TIMEOUT_SENTINEL


# The screen's terminal goes too: the last frame's write finds the hang-up.
def test_a_hang_up_that_a_write_finds_ends_with_the_sentinel(prompt):
    session = started(prompt, timeout_ms=10000,
                      setup="signal.signal(signal.SIGHUP, signal.SIG_IGN)")
    start = time.monotonic()
    session.hangup()
    report = session.finish()
    assert time.monotonic() - start < MARGIN
    assert report.result == TIMEOUT_SENTINEL


def test_hang_up_without_a_timeout_ends_the_prompt(prompt):
    session = prompt("multiline_input", "> ", separate_stdin=True)
    session.wait_ready()
    session.hangup()
    assert seconds_until(session, lambda: DONE_MARK in session.text) < MARGIN
    report = session.finish()
    assert report.exception == "RuntimeError"
    assert report.message == "read: terminal hung up"


# --- 6. a busy or non-blocking terminal --------------------------------------------

NON_BLOCKING = """
import fcntl
fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)
"""


def test_a_non_blocking_terminal_that_takes_output_slowly(prompt):
    # One frame of 120 kB, far more than the pty buffers while nobody reads.
    initial = "".join("%07d " % i for i in range(15000))
    session = prompt("multiline_edit", "> ", initial, cols=400, rows=320, setup=NON_BLOCKING)
    time.sleep(1.5)  # the terminal takes nothing for a while
    session.wait_for(lambda: session.text.endswith("0014999"), 60, "the whole frame")
    session.keys("yz", CTRL_D)
    report = session.finish(timeout=60)
    assert report.result == initial + "yz"
    report.assert_restored()


# --- 7. a terminal that stopped reading ---------------------------------------------

# On SIGUSR2 the child fills its terminal's output queue through an open of
# its own, non-blocking (so no write of the prompt's changes mode), and says
# so through a file; the test then never reads the screen again, as a
# stalled link or a frozen emulator would not. The kernel moves a pty's
# queue on to the reading side's buffer for a while after a write: the
# queue is full once it stays unwritable.
FILL_ON_USR2 = """
import select, signal, threading
filled = threading.Event()
def fill(signum, frame):
    fd = os.open(os.ttyname(0), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    while True:
        for size in (4096, 1):
            try:
                while True:
                    os.write(fd, b"x" * size)
            except BlockingIOError:
                pass
        if not select.select([], [fd], [], 0.2)[1]:
            break
    os.close(fd)
    open(job["out"] + ".filled", "w").close()
    filled.set()
signal.signal(signal.SIGUSR2, fill)
"""

# On SIGUSR1 the interpreter exits while the prompt runs on another thread.
EXIT_WHILE_PROMPTING = """
leave = threading.Event()
signal.signal(signal.SIGUSR1, lambda signum, frame: leave.set())
single = func
def func(*args, **kwargs):
    threading.Thread(target=single, args=args, kwargs=kwargs, daemon=True).start()
    leave.wait()
    return "exited"
"""


def stalled(prompt, *args, **kwargs):
    """A prompt with "ab" typed whose terminal's output queue is full."""
    session = started(prompt, *args, setup=FILL_ON_USR2 + kwargs.pop("setup", ""), **kwargs)
    os.kill(session.proc.pid, signal.SIGUSR2)
    until_true(lambda: os.path.exists(session.out_path + ".filled"), 10, "the full queue")
    return session


def until_true(predicate, timeout, what):
    """Waits for a state of the child without reading its screen."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.01)


def report_of(session):
    """The child's report once written whole, or None."""
    try:
        with open(session.out_path) as f:
            return Report(json.load(f))
    except ValueError:
        return None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
                                 signal.SIGVTALRM])
def test_a_terminal_that_stopped_reading_cannot_hold_a_dying_process(prompt, sig):
    session = stalled(prompt)
    os.kill(session.proc.pid, sig)
    until_true(session.done, 0.1 + MARGIN, "the child's death")
    assert session.proc.returncode == -sig
    assert termios.tcgetattr(session.slave) == fresh_attributes()


def drawing(session):
    """A key typed for the stalled terminal: once it is read and every thread
    sleeps on (not a passing wait), the prompt waits for the terminal to take
    the key's frame."""
    os.write(session.in_master, b"c")
    looks = []

    def waits_on():
        looks.append(waiting_input(session) == 0 and all_asleep(session.proc.pid))
        return looks[-3:] == [True] * 3
    until_true(waits_on, 10, "the key's frame to wait for the terminal")


def all_asleep(pid):
    tasks = os.listdir("/proc/%d/task" % pid)
    return all(process_state(int(task)) == "S" for task in tasks)


def waiting_input(session):
    return struct.unpack("i", fcntl.ioctl(session.in_slave, termios.FIONREAD, b"\0" * 4))[0]


@pytest.mark.parametrize("way_out, kwargs, result, exception", [
    ("enter", {}, "ab", None),
    ("timeout", {"timeout_ms": 1000}, TIMEOUT_SENTINEL, None),
    ("raising-handler", {"setup": RAISING_USR1}, None, "LookupError"),
    ("interpreter-exit", {"setup": EXIT_WHILE_PROMPTING, "close_stdout": True}, "exited", None),
    ("drawing-raising-handler", {"setup": RAISING_USR1}, None, "LookupError"),
    ("drawing-sigint", {}, None, "KeyboardInterrupt"),
    ("drawing-interpreter-exit", {"setup": EXIT_WHILE_PROMPTING, "close_stdout": True},
     "exited", None),
])
def test_a_terminal_that_stopped_reading_cannot_hold_the_way_out(prompt, way_out, kwargs,
                                                                  result, exception):
    session = stalled(prompt, **kwargs)
    if way_out.startswith("drawing"):
        drawing(session)
    if way_out == "drawing-sigint":
        os.kill(session.proc.pid, signal.SIGINT)
    if way_out == "enter":
        os.write(session.in_master, ENTER.encode())
    elif way_out.endswith(("raising-handler", "interpreter-exit")):
        os.kill(session.proc.pid, signal.SIGUSR1)
    bound = 0.1 + MARGIN + kwargs.get("timeout_ms", 0) / 1000
    until_true(lambda: report_of(session) is not None, bound, "the prompt's end")
    report = report_of(session)
    assert report.exception == exception
    if result is not None:
        assert report.result == result
    if way_out.endswith("interpreter-exit"):
        until_true(session.done, 0.1 + MARGIN, "the interpreter's exit")
        assert termios.tcgetattr(session.slave) == fresh_attributes()
    else:
        report.assert_restored()


# --- 8. two prompts at once --------------------------------------------------------

# Two threads each start a prompt; the ticker shows that the one waiting its
# turn does not hold the interpreter lock.
TWO_PROMPTS = GIL_TICKER + """
single = func
def func(*args, **kwargs):
    results = []
    other = threading.Thread(target=lambda: results.append(single(*args, **kwargs)))
    other.start()
    results.append(single(*args, **kwargs))
    other.join()
    return results
"""


def test_two_prompts_take_turns(prompt):
    session = prompt("multiline_input", "> ", setup=TWO_PROMPTS)
    session.wait_ready()
    session.keys("one", ENTER)
    session.wait_for(lambda: session.lines[1] == ">", 10, "the second prompt")
    session.pause(0.5)
    session.wait_ready()
    session.keys("two", ENTER)
    report = session.finish()
    assert sorted(report.result) == ["one", "two"]
    report.assert_restored()
    assert session.lines[:2] == ["> one", "> two"]
    assert report["ticks"] > 20


# --- 9. resizing, in tmux ------------------------------------------------------------

# A resized pane is compared with a pane that drew the prompt at that width
# from the start. tmux rewraps a narrowed pane upwards and leaves blank rows
# under a frame that got shorter, so the resized pane shows the bottom part
# of the fresh one, down to its last text: a stale row of the old frame
# anywhere, or the frame in the wrong place, breaks that.

TMUX_CHILD = r"""
import os, signal, sys
import _kirv_prompt
if os.environ.get("HOST_HANDLER"):
    def on_winch(signum, frame):
        with open(os.environ["HOST_HANDLER"], "a") as f:
            f.write("winch\n")
    signal.signal(signal.SIGWINCH, on_winch)
sys.stdout.write("".join("host %02d\n" % i for i in range(30)))
sys.stdout.flush()
print(repr(_kirv_prompt.input.multiline_input("> ")))
input()
"""

TYPED = "the quick brown fox jumps over the lazy dog and then keeps running far away"


class Tmux:
    """A private tmux server; each pane runs the prompt of TMUX_CHILD."""

    def __init__(self, folder):
        self.base = [shutil.which("tmux"), "-S", os.path.join(folder, "socket"), "-f",
                     "/dev/null"]
        self.env = {"PATH": "/usr/bin:/bin", "HOME": folder, "TERM": "xterm-256color",
                    "LC_ALL": "C.UTF-8"}

    def run(self, *args):
        return subprocess.run(self.base + list(args), env=self.env, check=True, timeout=20,
                              capture_output=True, text=True).stdout

    def start(self, name, width, env=None):
        command = ["env"] + ["%s=%s" % item for item in (env or {}).items()] + [
            sys.executable, "-c", TMUX_CHILD]
        self.run("new-session", "-d", "-s", name, "-x", str(width), "-y", "24",
                 " ".join("'%s'" % part for part in command))
        self.wait(name, lambda screen: screen.endswith("host 29\n>"))
        self.run("send-keys", "-t", name, "-l", TYPED)
        self.wait(name, lambda screen: screen.endswith("far away"))

    def screen(self, name):
        """The visible lines, trailing blank ones dropped."""
        lines = self.run("capture-pane", "-p", "-t", name).split("\n")
        return "\n".join(line.rstrip() for line in lines).rstrip("\n")

    def cursor(self, name):
        return self.run("display-message", "-p", "-t", name, "#{cursor_x}").strip()

    def wait(self, name, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate(self.screen(name)):
            if time.monotonic() > deadline:
                raise AssertionError("tmux pane %s:\n%s" % (name, self.screen(name)))
            time.sleep(0.005)
        return self.screen(name)


def shows_bottom_of(fresh, screen):
    fresh, screen = fresh.split("\n"), screen.split("\n")
    return len(screen) <= len(fresh) and fresh[-len(screen):] == screen


@pytest.fixture
def tmux(tmp_path):
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    server = Tmux(str(tmp_path))
    yield server
    subprocess.run(server.base + ["kill-server"], env=server.env, timeout=20,
                   stderr=subprocess.DEVNULL)


@pytest.mark.parametrize("host_handler", [False, True], ids=["no-host-handler", "host-handler"])
def test_resize_redraws_at_the_new_size(tmux, tmp_path, host_handler):
    calls = str(tmp_path / "winch")
    env = {"HOST_HANDLER": calls} if host_handler else {}
    tmux.start("fresh30", 30)
    tmux.start("fresh80", 80)
    fresh = {30: tmux.screen("fresh30"), 80: tmux.screen("fresh80")}
    tmux.start("resized", 80, env)
    assert tmux.screen("resized") == fresh[80]
    for width in (30, 80):
        tmux.run("resize-window", "-t", "resized", "-x", str(width), "-y", "24")
        start = time.monotonic()
        try:
            tmux.wait("resized", lambda screen: shows_bottom_of(fresh[width], screen),
                      0.1 + MARGIN)
        except AssertionError:
            assert tmux.screen("resized") == fresh[width]
        assert time.monotonic() - start < 0.1 + MARGIN
        assert tmux.cursor("resized") == tmux.cursor("fresh%d" % width)
    if host_handler:
        with open(calls) as f:
            assert len(f.read().split()) >= 2
