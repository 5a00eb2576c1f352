"""Every byte goes where the user meant it: typed-ahead keys stay in the
terminal's queue, an interrupt flushes it, a paste is never cut by a stall
or a signal, and the prompt is drawn where the user sees it. Each through a
real pseudo-terminal, keys written as a terminal sends them."""

import os
import signal
import termios
import time

from pty_harness import CTRL_C, CTRL_D, DONE_MARK, ENTER, MARGIN, TIMEOUT_SENTINEL

START, END = "\x1b[200~", "\x1b[201~"

# Replaces the prompt called by the child with a sequence of steps; `steps`
# is Python code run with `ask` (the prompt) at hand that sets `results`.
SEQUENCE = """
import termios, subprocess
_ask = func
def func(*args, **kwargs):
    ask = lambda text="> ": _ask(text, **kwargs)
    results = []
    %s
    return results
"""


def sequence(steps):
    body = "\n    ".join(steps)
    return SEQUENCE % body


def cooked(session):
    return termios.tcgetattr(session.in_slave)[3] & termios.ICANON


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


# --- what was typed ahead -------------------------------------------------------

def test_an_interrupt_discards_what_was_typed_ahead(prompt):
    setup = sequence([
        "try:",
        "    results.append(ask())",
        "except KeyboardInterrupt:",
        "    results.append('KeyboardInterrupt')",
        "results.append(ask('sure? '))",
    ])
    session = prompt("multiline_input", "> ", setup=setup)
    session.wait_ready()
    session.send("abc" + CTRL_C + "rm -rf /" + ENTER)
    session.wait_text("sure?")
    session.wait_ready()
    session.keys("no", ENTER)
    assert session.finish().result == ["KeyboardInterrupt", "no"]


def test_a_host_flush_between_prompts_discards_what_was_typed_ahead(prompt):
    setup = sequence([
        "results.append(ask())",
        "termios.tcflush(0, termios.TCIFLUSH)",
        "results.append(ask('again? '))",
    ])
    session = prompt("multiline_input", "> ", setup=setup)
    session.wait_ready()
    session.send("one\rtwo\r")
    session.wait_text("again?")
    session.wait_ready()
    session.keys("three", ENTER)
    assert session.finish().result == ["one", "three"]


# A reader between two prompts, Python's input() or a child process, gets
# the line typed for it, and the next prompt the line after.
def test_a_reader_between_two_prompts_gets_its_own_line(prompt):
    setup = sequence([
        "results.append(ask())",
        "results.append(input())",
        "results.append(subprocess.run(['/usr/bin/head', '-n1'], stdout=subprocess.PIPE).stdout.decode())",
        "results.append(ask('last? '))",
    ])
    session = prompt("multiline_input", "> ", setup=setup)
    session.wait_ready()
    session.send("one" + ENTER)
    session.wait_for(lambda: cooked(session), what="the terminal back in cooked mode")
    session.send("two\r")
    session.pause(0.2)
    session.send("three\r")
    session.wait_text("last?")
    session.wait_ready()
    session.send("four\r")
    assert session.finish().result == ["one", "two", "three\n", "four"]


def test_three_prompts_fed_by_one_write_get_their_own_lines(prompt):
    session = prompt("multiline_input", "> ", repeat=3)
    session.wait_ready()
    session.send("one\rtwo\rthree\r")
    assert session.finish().result == ["one", "two", "three"]


# --- pastes: stalls, signals and stops --------------------------------------------

def test_a_megabyte_paste_with_a_long_stall_arrives_whole_and_unsubmitted(prompt):
    text = "".join("line %d of the paste\n" % i for i in range(50_000))[:1_000_000]
    half = len(text) // 2
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send(START + text[:half])
    session.wait_text("words]")
    session.pause(2.0)  # the stall of a slow link
    assert not session.done(), "a stall ended the paste"
    session.send(text[half:] + END)
    session.pause(0.3)
    assert not session.done(), "a paste submitted itself"
    session.send(CTRL_D)
    assert session.finish().result == text


RETURNING_USR1 = """
import signal, time
report["handled"] = []
signal.signal(signal.SIGUSR1, lambda signum, frame: report["handled"].append(time.monotonic()))
"""


def trickle(session, text, every, until=lambda: False):
    """Sends `text` one byte every `every` seconds, stopping early when `until()`."""
    for c in text:
        if until():
            return
        session.send(c)
        session.pause(every)


def test_a_signal_inside_a_trickled_paste_acts_at_once(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send(START)
    start = time.monotonic()
    sent = None
    for c in "abcdefghij":
        session.send(c)
        session.pause(0.5)
        if sent is None and time.monotonic() - start >= 1.0:
            os.kill(session.proc.pid, signal.SIGINT)
            sent = time.monotonic()
        if session.done():
            break
    session.wait_for(session.done, 10, "the prompt's end")
    report = session.finish()
    assert report.exception == "KeyboardInterrupt"
    assert time.monotonic() - sent < 0.5 + 0.1 + MARGIN


def test_a_handler_that_returns_inside_a_paste_leaves_it_whole(prompt):
    session = prompt("multiline_input", "> ", setup=RETURNING_USR1)
    session.wait_ready()
    session.send(START + "ab")
    sent = time.monotonic()
    os.kill(session.proc.pid, signal.SIGUSR1)
    trickle(session, "cd", 0.3)
    session.send(END)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "abcd"
    assert report["handled"][0] - sent < 0.1 + MARGIN


def test_a_stop_inside_a_paste_stops_at_once_and_the_continue_resumes_it(prompt):
    session = prompt("multiline_input", "> ", new_session=False)
    session.wait_ready()
    session.send(START + "ab")
    sent = time.monotonic()
    os.kill(session.proc.pid, signal.SIGTSTP)
    session.wait_for(lambda: process_state(session.proc.pid) == "T", 10, "the stop")
    assert time.monotonic() - sent < 0.1 + MARGIN, "the stop waited for the paste"
    os.kill(session.proc.pid, signal.SIGCONT)
    session.wait_ready()
    session.wait_for(lambda: process_state(session.proc.pid) != "T", 10, "the continue")
    session.send("cd" + END)
    session.keys(ENTER)
    assert session.finish().result == "abcd"


# --- where the prompt is drawn ------------------------------------------------------

def test_a_redirected_stdout_gets_only_the_programs_output(prompt, tmp_path):
    out = tmp_path / "out.txt"
    session = prompt("multiline_input", "> ", stdout_path=str(out), preamble="before\n")
    session.wait_ready()
    session.keys("hi")
    session.wait_lines(["> hi"])
    session.keys(ENTER)
    assert session.finish().result == "hi"
    assert out.read_text() == "before\n" + DONE_MARK + "\n"


# --- the idle timer and hang-ups ---------------------------------------------------

def test_a_hang_up_with_a_timeout_ends_at_once_with_the_sentinel(prompt):
    session = prompt("multiline_input", "> ", timeout_ms=30000, separate_stdin=True,
                     setup="import signal; signal.signal(signal.SIGHUP, signal.SIG_IGN)")
    session.wait_ready()
    start = time.monotonic()
    session.hangup()
    session.wait_text(DONE_MARK)
    assert time.monotonic() - start < 0.1 + MARGIN
    assert session.finish().result == TIMEOUT_SENTINEL
