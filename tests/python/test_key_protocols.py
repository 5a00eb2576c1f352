"""The keyboard protocols that tell Shift+Enter from Enter, through a real
pseudo-terminal that answers as kitty or xterm would (or not at all): what
the prompt asks, what it turns on, that it turns it off on every way out, and
that the answers are never typed."""

import os
import re
import signal
import termios
import time

import pytest

from pty_harness import CTRL_C, ENTER, MARGIN, TIMEOUT_SENTINEL

QUERY = b"\x1b[?u\x1b[c"
KITTY_FLAGS, ATTRIBUTES = "\x1b[?0u", "\x1b[?62;c"
SHIFT_ENTER_KITTY, SHIFT_ENTER_XTERM = "\x1b[13;2u", "\x1b[27;2;13~"

MODE_NAMES = {b"?u": "asked", b">1u": "kitty on", b"<u": "kitty off",
              b">4;2m": "other keys on", b">4m": "other keys off"}


def modes(session):
    """The keyboard questions and mode switches written, in order."""
    found = re.findall(rb"\x1b\[(\?u|>1u|<u|>4;2m|>4m)", bytes(session.raw_output))
    return [MODE_NAMES[m] for m in found]


def asked(session, times=1):
    """Waits until the prompt has asked its question `times` times."""
    session.wait_for(lambda: bytes(session.raw_output).count(QUERY) >= times, 15,
                     "the keyboard query")


def wait_mode(session, name):
    session.wait_for(lambda: name in modes(session), 15, repr(name))


def answered(prompt, replies, *args, func="multiline_input", **kwargs):
    """A prompt whose terminal has answered its question with `replies`."""
    session = prompt(func, "> ", *args, **kwargs)
    asked(session)
    session.send(replies)
    return session


# --- what the answer turns on, and every way out turns off ------------------------

KITTY, XTERM = (KITTY_FLAGS + ATTRIBUTES, "kitty"), (ATTRIBUTES, "other keys")


@pytest.mark.parametrize("terminal", [KITTY, XTERM], ids=["kitty", "xterm"])
@pytest.mark.parametrize("way_out", ["enter", "ctrl-c", "timeout", "sigterm", "sigint", "hang-up"])
def test_the_mode_answered_is_on_while_the_prompt_runs_and_off_on_every_way_out(
        prompt, terminal, way_out):
    replies, mode = terminal
    # A hang-up of the keys' terminal leaves the screen's, which shows the way out.
    session = answered(prompt, replies, timeout_ms=3000 if way_out == "timeout" else 0,
                       separate_stdin=way_out == "hang-up")
    wait_mode(session, mode + " on")
    shift_enter = SHIFT_ENTER_KITTY if mode == "kitty" else SHIFT_ENTER_XTERM
    session.keys("a", shift_enter, "b")
    session.wait_lines(["> a", "b"])
    if way_out == "enter":
        session.keys(ENTER)
    elif way_out == "ctrl-c":
        # Once the mode is on, Ctrl+C comes in the key's new form.
        session.keys("\x1b[99;5u" if mode == "kitty" else "\x1b[27;5;99~")
    elif way_out == "sigint":
        os.kill(session.proc.pid, signal.SIGINT)  # Python's handler raises
    elif way_out == "hang-up":
        session.hangup()
    elif way_out == "sigterm":
        os.kill(session.proc.pid, signal.SIGTERM)
        session.wait_for(session.done, 10, "the child's death")
        session.pump(0.1)
        assert session.proc.returncode == -signal.SIGTERM
        assert modes(session) == ["asked", mode + " on", mode + " off"]
        return
    report = session.finish()
    expected = {"enter": "a\nb", "timeout": TIMEOUT_SENTINEL}.get(way_out)
    if way_out == "hang-up":
        assert report.message == "read: terminal hung up"
    elif expected is None:
        assert report.exception == "KeyboardInterrupt"
    else:
        assert report.result == expected
    if way_out != "hang-up":  # a hung-up terminal has no attributes to read
        report.assert_restored()
    assert modes(session) == ["asked", mode + " on", mode + " off"]


def test_ctrl_z_takes_the_mode_off_and_fg_turns_it_on_again(prompt):
    session = answered(prompt, KITTY_FLAGS + ATTRIBUTES, job_shell=True)
    wait_mode(session, "kitty on")
    session.keys("a")
    session.wait_lines(["> a"])
    session.keys("\x1b[122;5u")  # Ctrl+Z in kitty's form
    pid = session.job_pid()
    session.wait_for(lambda: open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]
                     == "T", 10, "the job stopped")
    assert modes(session) == ["asked", "kitty on", "kitty off"]
    session.fg()
    session.wait_for(lambda: modes(session).count("kitty on") == 2, 10, "kitty on again")
    session.keys(SHIFT_ENTER_KITTY, "b", ENTER)
    assert session.finish().result == "a\nb"
    assert modes(session) == ["asked", "kitty on", "kitty off", "kitty on", "kitty off"]


def test_an_uncatchable_stop_leaves_the_mode_on_once(prompt):
    session = answered(prompt, KITTY_FLAGS + ATTRIBUTES, new_session=False)
    wait_mode(session, "kitty on")
    session.keys("a")
    session.wait_lines(["> a"])
    os.kill(session.proc.pid, signal.SIGSTOP)
    session.wait_for(lambda: open("/proc/%d/stat" % session.proc.pid).read()
                     .rsplit(")", 1)[1].split()[0] == "T", 10, "the stop")
    os.kill(session.proc.pid, signal.SIGCONT)
    session.wait_ready()
    session.keys(SHIFT_ENTER_KITTY, "b", ENTER)
    assert session.finish().result == "a\nb"
    assert modes(session) == ["asked", "kitty on", "kitty off"]


# The interpreter exits while a prompt runs on another thread.
EXIT_SETUP = """
import threading, time
_real = func
def func(*args, **kwargs):
    threading.Thread(target=_real, args=args, kwargs=kwargs, daemon=True).start()
    while not os.path.exists(os.environ["KIRV_GO"]):
        time.sleep(0.01)
    return "exited"
"""


def test_the_interpreter_exit_takes_the_mode_off(prompt, tmp_path):
    go = tmp_path / "go"
    session = answered(prompt, KITTY_FLAGS + ATTRIBUTES, setup=EXIT_SETUP,
                       env={"KIRV_GO": str(go)})
    wait_mode(session, "kitty on")
    go.write_text("")
    assert session.finish().result == "exited"
    assert modes(session) == ["asked", "kitty on", "kitty off"]


# --- how the answers come -----------------------------------------------------------

@pytest.mark.parametrize("replies, mode", [
    pytest.param([KITTY_FLAGS + ATTRIBUTES], "kitty", id="kitty-in-one-read"),
    pytest.param([ATTRIBUTES], "other keys", id="attributes-only"),
    pytest.param(["\x1b[?0", "u\x1b[?6", "2;c"], "kitty", id="split-across-reads"),
    pytest.param(["\x1b[", "?62", ";c"], "other keys", id="split-after-the-bracket"),
    # The attributes first mean no kitty protocol; the flags after them are
    # swallowed all the same.
    pytest.param([ATTRIBUTES, KITTY_FLAGS], "other keys", id="attributes-first"),
])
def test_answers_in_any_order_and_pieces_are_read_never_typed(prompt, replies, mode):
    # The pieces come 30 ms apart, inside the prompt's wait for its answers
    # (100 ms from the question, and between the pieces of one). A busy
    # machine may hold this side back past it: such a try shows nothing
    # about the rule, and a fresh prompt is asked again.
    for attempt in range(5):
        session = prompt("multiline_input", "> ")
        asked(session)
        last = time.monotonic()
        in_time = True
        for i, piece in enumerate(replies):
            if i > 0:
                session.pause(0.03)
            session.send(piece)
            now = time.monotonic()
            in_time = in_time and now - last < 0.06
            last = now
        if in_time or attempt == 4:
            break
        session.close()
    wait_mode(session, mode + " on")
    session.keys("x", ENTER)
    assert session.finish().result == "x"
    assert modes(session) == ["asked", mode + " on", mode + " off"]
    assert session.lines[0] == "> x"


def test_an_answer_after_a_key_leaves_the_key_in_place(prompt):
    session = prompt("multiline_input", "> ")
    asked(session)
    session.send("a" + KITTY_FLAGS + "b" + ATTRIBUTES + "c")
    wait_mode(session, "kitty on")
    session.keys(SHIFT_ENTER_KITTY, "d", ENTER)
    assert session.finish().result == "abc\nd"


def test_a_later_prompt_asks_nothing_and_turns_the_mode_on_at_once(prompt):
    session = answered(prompt, KITTY_FLAGS + ATTRIBUTES, repeat=2)
    wait_mode(session, "kitty on")
    session.keys("one", ENTER)
    session.wait_for(lambda: modes(session).count("kitty on") == 2, 10, "the second prompt")
    session.keys("two", SHIFT_ENTER_KITTY, ENTER)
    assert session.finish().result == ["one", "two\n"]
    assert modes(session) == ["asked", "kitty on", "kitty off", "kitty on", "kitty off"]


def test_a_terminal_that_never_answers_costs_only_a_short_wait_at_the_end(prompt):
    session = prompt("multiline_input", "> ", repeat=2)
    asked(session)
    start = time.monotonic()
    session.send("one" + ENTER)
    session.wait_for(lambda: session.lines[:2] == ["> one", ">"], 10, "the second prompt")
    assert time.monotonic() - start < 0.1 + MARGIN
    # The second prompt asks nothing; an answer that comes now, long after,
    # is still swallowed, and turns the mode on.
    session.send(KITTY_FLAGS + ATTRIBUTES)
    wait_mode(session, "kitty on")
    session.keys("two", ENTER)
    assert session.finish().result == ["one", "two"]
    assert modes(session) == ["asked", "kitty on", "kitty off"]


@pytest.mark.parametrize("term", [None, "dumb"], ids=["unset", "dumb"])
def test_keys_in_the_new_forms_work_without_asking(prompt, term):
    env = {"TERM": term} if term else {}
    setup = "os.environ.pop('TERM', None)" if term is None else ""
    session = prompt("multiline_input", "> ", env=env, setup=setup)
    session.wait_ready()
    session.keys("a", SHIFT_ENTER_KITTY, "b", SHIFT_ENTER_XTERM, "c", "\x1b[13;5u", "d",
                 "\x1b[98;3u", "X")
    session.wait_lines(["> a", "b", "c", "Xd"])
    session.keys("\x1b[99;5u")
    assert session.finish().exception == "KeyboardInterrupt"
    assert modes(session) == []


# --- the erase character ------------------------------------------------------------

@pytest.mark.parametrize("erase, result", [(0x7f, "one "), (0x08, "one tw")],
                         ids=["erase-del", "erase-ctrl-h"])
def test_0x08_is_backspace_only_where_the_erase_character_is_ctrl_h(prompt, erase, result):
    setup = "\n".join([
        "erase = termios.tcgetattr(0)",
        "erase[6][termios.VERASE] = bytes([%d])" % erase,
        "termios.tcsetattr(0, termios.TCSANOW, erase)",
    ])
    session = prompt("multiline_input", "> ", setup=setup)
    session.wait_ready()
    session.keys("one two", "\x08")
    session.keys(ENTER)
    assert session.finish().result == result
