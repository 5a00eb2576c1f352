"""Output above a live prompt: other threads print while the user types, through
a real pty, the screen read through pyte."""

import errno
import fcntl
import json
import os
import re
import signal
import struct
import termios
import time

import pytest

from pty_harness import (
    CTRL_C, CTRL_V, CTRL_Z, DONE_MARK, ENTER, LEFT, MARGIN, TIMEOUT_SENTINEL,
)

# A thread in the child runs each command the test writes to a FIFO (a
# Python statement, with `kp` at hand) and counts it done in a file, so the
# test waits for states, never for times.
FEEDER = r"""
import contextlib, logging, threading
import _kirv_prompt as kp
def _feed(commands=%r, acks=%r):
    space = {"kp": kp, "threading": threading, "contextlib": contextlib,
             "logging": logging, "os": os, "sys": sys}
    with open(commands) as source:
        for n, line in enumerate(source, 1):
            exec(json.loads(line), space)
            with open(acks, "a") as f:
                f.write("%%d\n" %% n)
threading.Thread(target=_feed, daemon=True).start()
"""


class Feeder:
    """Runs statements on a thread of the child while its prompt runs."""

    def __init__(self, tmp_path):
        self.commands = str(tmp_path / "commands")
        self.acks = str(tmp_path / "acks")
        os.mkfifo(self.commands)
        self.sent = 0
        self.pipe = None

    def setup(self, more=""):
        return FEEDER % (self.commands, self.acks) + more

    def run(self, session, statement, wait=True):
        if self.pipe is None:
            self.pipe = self.open(session)
        self.pipe.write(json.dumps(statement) + "\n")
        self.pipe.flush()
        self.sent += 1
        if wait:
            session.wait_for(lambda: self.done() >= self.sent, 15, "command %d done" % self.sent)

    def open(self, session):
        """The FIFO's writing end, once the child's thread reads it (never blocks for ever)."""
        deadline = time.monotonic() + 15
        while True:
            try:
                fd = os.open(self.commands, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as exc:
                if exc.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                session.pump(0.02)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")

    def done(self):
        try:
            with open(self.acks) as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def close(self):
        if self.pipe is not None:
            self.pipe.close()


@pytest.fixture
def above(prompt, tmp_path):
    """Starts a prompt with a feeder thread in its child; returns (session, feeder)."""
    feeders = []

    def start(func="multiline_input", *args, setup="", ready=True, **kwargs):
        feeder = Feeder(tmp_path)
        feeders.append(feeder)
        session = prompt(func, *(args or ("> ",)), setup=feeder.setup(setup), **kwargs)
        if ready:
            session.wait_ready()
        return session, feeder

    yield start
    for feeder in feeders:
        feeder.close()


def rows(session):
    """The screen's rows down to the last that is not blank."""
    lines = session.lines
    while lines and not lines[-1]:
        lines.pop()
    return lines


def printed(session, pattern=rb"L\d+(?:-\d+)?"):
    """Every tagged line the child wrote, in the order its bytes came."""
    return [m.decode() for m in re.findall(pattern, bytes(session.raw_output))]


# --- a thread prints while the user types -------------------------------------------

def test_lines_come_above_the_prompt_while_the_user_types(above):
    session, feeder = above()
    session.keys("hello ", "world")
    for i in range(6):
        feeder.run(session, "kp.input.print_above('L%d')" % i)
        session.keys("abc"[i % 3])
    session.keys(LEFT, LEFT)
    feeder.run(session, "kp.input.print_above('L6')")
    typed = "hello worldabcabc"
    session.wait_lines(["L%d" % i for i in range(7)] + ["> " + typed])
    assert rows(session) == ["L%d" % i for i in range(7)] + ["> " + typed]
    assert session.cursor == (7, 2 + len(typed) - 2)
    assert printed(session) == ["L%d" % i for i in range(7)]
    session.keys("X", ENTER)
    assert session.finish().result == "hello worldabcaXbc"


def test_the_prompt_is_drawn_again_without_a_key(above):
    session, feeder = above()
    session.keys("ab")
    session.wait_lines(["> ab"])
    # No key comes: the prompt is drawn again by itself.
    feeder.run(session, "kp.input.print_above('L0')")
    session.wait_lines(["L0", "> ab"])
    assert rows(session) == ["L0", "> ab"]
    assert session.cursor == (1, 4)


RED = "\x1b[31m"
TEXTS = [
    pytest.param("plain", ["plain"], id="no-final-line-feed"),
    pytest.param("plain\n", ["plain"], id="final-line-feed"),
    pytest.param("a\nb\n\nc", ["a", "b", "", "c"], id="several-lines"),
    pytest.param("", [""], id="empty-is-one-blank-line"),
    pytest.param("\u65e5\u672c\u8a9e wide", ["\u65e5\u672c\u8a9e wide"], id="wide"),
    pytest.param(RED + "red\x1b[0m text", ["red text"], id="colour"),
    pytest.param(RED + "left on", ["left on"], id="colour-left-on"),
    pytest.param("x" * 50, ["x" * 40, "x" * 10], id="wider-than-the-window"),
]


@pytest.mark.parametrize("text, lines", TEXTS)
def test_texts_as_they_are_above_the_prompt(above, text, lines):
    session, feeder = above(cols=40)
    session.keys("ab")
    feeder.run(session, "kp.input.print_above(%r)" % text)
    session.wait_for(lambda: rows(session) == lines + ["> ab"], 10, "text and prompt")
    assert session.cursor == (len(lines), 4)
    if RED in text:
        assert session.screen.buffer[0][0].fg == "red"
        prompt_row = session.screen.buffer[len(lines)]
        assert all(prompt_row[x].fg == "default" for x in range(4))
    session.keys(ENTER)
    assert session.finish().result == "ab"


def test_more_lines_than_the_window_scroll_and_the_prompt_stays_below(above):
    session, feeder = above(rows=10)
    session.keys("ab")
    feeder.run(session, "kp.input.print_above('\\n'.join('L%d' % i for i in range(30)))")
    session.wait_lines(["L%d" % i for i in range(21, 30)] + ["> ab"])
    assert rows(session) == ["L%d" % i for i in range(21, 30)] + ["> ab"]
    assert printed(session) == ["L%d" % i for i in range(30)]


def test_a_multi_row_prompt_moves_down_whole(above):
    session, feeder = above("multiline_edit", "> ", "one\ntwo " + "w" * 40, cols=30)
    session.wait_lines(["> one", "two", "w" * 30, "w" * 10])
    session.keys(LEFT, LEFT)
    feeder.run(session, "kp.input.print_above('L0\\nL1')")
    session.wait_lines(["L0", "L1", "> one", "two", "w" * 30, "w" * 10])
    assert rows(session) == ["L0", "L1", "> one", "two", "w" * 30, "w" * 10]
    assert session.cursor == (5, 8)


# --- what the prompt shows meanwhile ------------------------------------------------

def test_a_collapsed_paste_block_moves_down_whole(above):
    session, feeder = above()
    pasted = " ".join("word%d" % i for i in range(40))
    session.send("\x1b[200~" + pasted + "\x1b[201~")
    session.wait_for(lambda: "words]" in session.text, 10, "the collapsed block")
    before = rows(session)
    feeder.run(session, "kp.input.print_above('L0')")
    session.wait_for(lambda: rows(session) == ["L0"] + before, 10, "the block below")
    session.keys(ENTER)
    assert session.finish().result == pasted


def test_a_notice_and_a_loading_paste_stay_while_lines_come(above, tmp_path):
    # A stand-in xclip that waits until released, so the placeholder stays.
    tool = tmp_path / "tools"
    tool.mkdir()
    release = tmp_path / "release"
    (tool / "xclip").write_text(
        '#!/bin/sh\nn=0; while [ ! -e "%s" ] && [ $n -lt 1500 ]; do /bin/sleep 0.02;'
        ' n=$((n+1)); done\nprintf pasted\n' % release)
    (tool / "xclip").chmod(0o755)
    session, feeder = above(path_dirs=[str(tool)], env={"DISPLAY": ":kirv-stand-in"})
    session.keys("a ", CTRL_V)
    session.wait_lines(["> a [loading clipboard...]"])
    feeder.run(session, "kp.input.print_above('L0')")
    session.wait_lines(["L0", "> a [loading clipboard...]"])
    release.write_text("")
    session.wait_lines(["L0", "> a pasted"])
    session.keys(ENTER)
    assert session.finish().result == "a pasted"


def test_a_notice_stays_while_lines_come(above):
    session, feeder = above()
    session.keys("a ", CTRL_V)
    session.wait_lines(["> a [no clipboard tool]"])
    feeder.run(session, "kp.input.print_above('L0')")
    # The notice stands about two seconds: the line comes well within them.
    session.wait_lines(["L0", "> a [no clipboard tool]"], timeout=0.5 + MARGIN)
    session.wait_lines(["L0", "> a"])


# --- order, many threads, and the ends of a prompt ----------------------------------

MANY = r"""
def many(threads, calls):
    def one(t):
        for c in range(calls):
            kp.input.print_above("L%d-%d a\nL%d-%d b" % (t, c, t, c))
    workers = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
"""


def test_many_threads_never_mix_and_keep_their_order(above):
    session, feeder = above()
    feeder.run(session, MANY + "many(8, 40)", wait=False)
    session.keys(*"typing along")
    session.wait_for(lambda: feeder.done() >= 1, 30, "all threads done")
    session.wait_for(lambda: len(printed(session, rb"L\d+-\d+ b")) >= 8 * 40, 10, "every call")
    session.wait_for(lambda: rows(session)[-1:] == ["> typing along"], 10, "the prompt")
    text = bytes(session.raw_output)
    calls = re.findall(rb"L(\d+)-(\d+) a\r\nL\1-\2 b\r\n", text)
    assert len(calls) == len(printed(session, rb"L\d+-\d+ a")) == 8 * 40
    for t in range(8):
        assert [int(c) for tt, c in calls if int(tt) == t] == list(range(40))
    session.keys(ENTER)
    assert session.finish().result == "typing along"


# The child's prompt is wrapped: a thread prints numbered lines meanwhile, and
# the wrapper waits for it after the prompt, so every line is written, some
# above the prompt, some after it.
STREAM = r"""
_prompt = func
def func(*args, **kwargs):
    def stream():
        for i in range(3000):
            kp.input.print_above("L%d" % i)
    worker = threading.Thread(target=stream)
    worker.start()
    try:
        return _prompt(*args, **kwargs)
    finally:
        worker.join()
"""


@pytest.mark.parametrize("end, kwargs, result", [
    ([ENTER], {}, "ab"),
    ([CTRL_C], {"sigint_returns": True}, ""),
    ([], {"timeout_ms": 300}, TIMEOUT_SENTINEL),
], ids=["submit", "interrupt", "timeout"])
def test_nothing_is_lost_or_doubled_when_the_prompt_ends(above, end, kwargs, result):
    # A short idle timeout may end the prompt before the test sees it start
    # on a busy machine: it ends whenever it ends, with the lines coming.
    session, feeder = above(setup=STREAM, ready=bool(end), **kwargs)
    if end:
        session.keys("ab")
        session.wait_for(lambda: b"L100" in session.raw_output, 15, "lines streaming")
        session.keys(*end)
    report = session.finish()
    assert report.result == result
    report.assert_restored()
    assert printed(session) == ["L%d" % i for i in range(3000)]


def test_lines_across_a_stop_and_fg(above):
    session, feeder = above(job_shell=True)
    session.keys("ab", LEFT)
    feeder.run(session, "kp.input.print_above('L0')")
    session.keys(CTRL_Z)
    pid = session.job_pid()
    session.wait_for(lambda: open("/proc/%d/stat" % pid).read().split(") ")[1][0] == "T",
                     10, "the job stopped")
    session.fg()
    session.wait_ready()
    feeder.run(session, "kp.input.print_above('L1')")
    session.wait_for(lambda: rows(session)[-2:] == ["L1", "> ab"], 10, "the line after fg")
    assert session.cursor == (len(rows(session)) - 1, 3)
    assert printed(session) == ["L0", "L1"]
    session.keys("X", ENTER)
    assert session.finish().result == "aXb"


def test_lines_during_a_resize(above):
    session, feeder = above(cols=40)
    session.keys("ab")
    feeder.run(session, MANY + "many(1, 200)", wait=False)
    for cols in (60, 30, 80):
        fcntl.ioctl(session.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
        session.screen.resize(24, cols)
        os.kill(session.proc.pid, signal.SIGWINCH)
        session.pump(0.01)
    session.wait_for(lambda: feeder.done() >= 1, 30, "the thread done")
    session.wait_for(lambda: rows(session)[-3:] == ["L0-199 a", "L0-199 b", "> ab"], 10,
                     "the last call and the prompt")
    assert len(printed(session, rb"L0-\d+ a")) == 200
    session.keys(ENTER)
    assert session.finish().result == "ab"


# --- where the prompt is not on fd 1, and no prompt at all ---------------------------

def test_fd1_redirected_gets_the_text_as_it_is(above, tmp_path):
    out = tmp_path / "stdout"
    session, feeder = above(stdout_path=str(out))
    session.keys("ab")
    feeder.run(session, "kp.input.print_above('L0\\nL1')")
    session.keys("c")
    session.wait_lines(["> abc"])
    assert out.read_bytes() == b"L0\nL1\n"
    assert b"L0" not in session.raw_output
    session.keys(ENTER)
    assert session.finish().result == "abc"


def test_before_and_after_the_prompt_it_writes_as_print_does(above):
    after = r"""
_prompt = func
def func(*args, **kwargs):
    print("P0", end="")
    kp.input.print_above("L1")
    result = _prompt(*args, **kwargs)
    kp.input.print_above("L2\n")
    return result
"""
    session, feeder = above(setup=after)
    session.keys("ab", ENTER)
    assert session.finish().result == "ab"
    session.wait_text(DONE_MARK)
    assert rows(session) == ["P0L1", "> ab", "L2", DONE_MARK]


def test_a_signal_handler_on_the_prompts_thread_prints_at_once(above):
    handler = r"""
def on_usr2(signum, frame):
    kp.input.print_above("L0")
signal.signal(signal.SIGUSR2, on_usr2)
"""
    session, feeder = above(setup=handler)
    session.keys("ab")
    os.kill(session.proc.pid, signal.SIGUSR2)
    session.wait_lines(["L0", "> ab"])
    session.keys("c", ENTER)
    assert session.finish().result == "abc"


# --- Printer -----------------------------------------------------------------------

def test_printer_with_redirect_stdout_and_logging(above):
    session, feeder = above()
    session.keys("ab")
    feeder.run(session, """
printer = kp.input.Printer()
with contextlib.redirect_stdout(printer):
    print("L0 part", end="")
    print(" and rest")
    print("L1")
    print("L2 flushed", end="", flush=True)
    print("L3")
log = logging.getLogger("t")
log.addHandler(logging.StreamHandler(kp.input.Printer()))
log.warning("L4 logged")
assert printer.write("L5\\n") == 3 and printer.writable() and printer.isatty()
""")
    session.wait_lines(["L0 part and rest", "L1", "L2 flushed", "L3", "L4 logged", "L5",
                        "> ab"])
    session.keys(ENTER)
    assert session.finish().result == "ab"


def test_stdout_is_flushed_first(above):
    session, feeder = above()
    session.keys("ab")
    # Block-buffered, as stdout is when a program sets it so: a terminal's
    # line buffering would flush the line by itself.
    feeder.run(session, "sys.stdout = open(1, 'w', buffering=8192, closefd=False); "
                        "sys.stdout.write('L0 buffered\\n'); kp.input.print_above('L1')")
    session.wait_for(lambda: "L1" in session.text, 10, "the line")
    assert printed(session) == ["L0", "L1"]
    session.keys(ENTER)
    assert session.finish().result == "ab"


def test_a_failing_fd1_raises_in_the_caller_and_the_prompt_goes_on(above, tmp_path):
    # fd 1 closed: the prompt draws on the terminal of fd 0, the text has
    # nowhere to go.
    error = tmp_path / "error"
    session, feeder = above(close_stdout=True)
    session.keys("ab")
    feeder.run(session, """
try:
    kp.input.print_above("L0")
except RuntimeError as exc:
    open(%r, "w").write(str(exc))
""" % str(error))
    assert error.read_text() == "write: " + os.strerror(errno.EBADF)
    session.keys("c", ENTER)
    assert session.finish().result == "abc"
    assert b"L0" not in session.raw_output
