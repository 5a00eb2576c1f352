"""The three prompts as a user meets them: keys into a real pty, the screen through pyte."""

import errno
import os
import unicodedata

import pytest

from pty_harness import (
    ABORTED_SENTINEL, ALT_BACKSPACE, BACKSPACE, CTRL_A, CTRL_C, CTRL_D, CTRL_DELETE,
    CTRL_DOWN, CTRL_E, CTRL_K, CTRL_LEFT, CTRL_N, CTRL_RIGHT, CTRL_U, CTRL_UP, CTRL_W,
    DELETE, DONE_MARK, DOWN, END, ENTER, ESC, HOME, LEFT, RIGHT, TAB, TIMEOUT_SENTINEL, UP,
)


def run(prompt, func, *args, keys=(), **kwargs):
    session = prompt(func, *args, **kwargs)
    if keys:
        session.wait_ready()
        session.keys(*keys)
    return session, session.finish()


# --- every way out: result, terminal attributes restored, output goes below ---

OUTCOMES = [
    pytest.param("multiline_input", ("> ",), {}, ["hi", ENTER], "hi", id="enter-submits"),
    pytest.param("multiline_input", ("> ",), {}, ["hi", CTRL_D], "hi", id="ctrl-d-submits"),
    pytest.param("multiline_edit", ("> ", "abc"), {}, ["d", CTRL_D], "abcd", id="edit-submit"),
    pytest.param("multiline_edit", ("> ", "abc"), {}, ["d", CTRL_A], ABORTED_SENTINEL,
                 id="edit-ctrl-a-aborts"),
    pytest.param("multiline_edit", ("> ", ""), {}, list(ABORTED_SENTINEL) + [CTRL_D],
                 ABORTED_SENTINEL, id="edit-typed-sentinel"),
    pytest.param("multiline_input_autoreturn", ("? ", ["yes", "no"]), {}, ["y", "e", "s"],
                 "yes", id="option-match"),
    pytest.param("multiline_input_autoreturn", ("? ", ("ab", "abc")), {}, ["a", "b"], "ab",
                 id="shorter-option-wins"),
    pytest.param("multiline_input_autoreturn", ("? ", ["zz", ""]), {}, [], "",
                 id="empty-option-at-once"),
    pytest.param("multiline_input_autoreturn", ("? ", []), {}, ["x", ENTER], "x",
                 id="no-options-like-input"),
    pytest.param("multiline_input", ("> ",), {"timeout_ms": 300}, [], TIMEOUT_SENTINEL,
                 id="idle-timeout-input"),
    pytest.param("multiline_edit", ("> ", "abc"), {"timeout_ms": 300}, [], TIMEOUT_SENTINEL,
                 id="idle-timeout-edit"),
    pytest.param("multiline_input", ("> ",), {"timeout_ms": 400}, ["a", "b"], TIMEOUT_SENTINEL,
                 id="idle-timeout-after-keys"),
    pytest.param("multiline_input", ("> ",), {"timeout_ms": -5}, ["a", ENTER], "a",
                 id="negative-timeout-never-fires"),
    pytest.param("multiline_input", ("> ",), {"sigint_returns": True}, ["a", CTRL_C], "",
                 id="ctrl-c-handled-input"),
    pytest.param("multiline_edit", ("> ", "abc"), {"sigint_returns": True}, [CTRL_C], None,
                 id="ctrl-c-handled-edit-none"),
]


@pytest.mark.parametrize("func, args, kwargs, keys, expected", OUTCOMES)
def test_outcome(prompt, func, args, kwargs, keys, expected):
    session, report = run(prompt, func, *args, keys=keys, **kwargs)
    assert report.result == expected
    report.assert_restored()
    session.wait_text(DONE_MARK)
    prompt_rows = [i for i, line in enumerate(session.lines) if line.startswith(args[0].rstrip())]
    assert session.lines[prompt_rows[-1] + 1] == DONE_MARK


@pytest.mark.parametrize("func, args", [
    ("multiline_input", ("> ",)),
    ("multiline_edit", ("> ", "abc")),
    ("multiline_input_autoreturn", ("> ", ["zz"])),
])
def test_ctrl_c_raises_keyboard_interrupt(prompt, func, args):
    _, report = run(prompt, func, *args, keys=["x", CTRL_C])
    assert report.exception == "KeyboardInterrupt"
    report.assert_restored()


def test_ctrl_c_on_other_thread(prompt):
    _, report = run(prompt, "multiline_input", "> ", keys=["x", CTRL_C], thread=True)
    assert report.result == ""
    assert report["main_exception"] == "KeyboardInterrupt"
    report.assert_restored()


def test_stdin_not_a_tty(prompt):
    session = prompt("multiline_input", "> ", stdin_tty=False)
    report = session.finish()
    assert report.exception == "RuntimeError"
    assert report.message == "stdin is not a TTY: " + os.strerror(errno.ENOTTY)
    session.wait_text(DONE_MARK)
    assert session.lines[0] == DONE_MARK  # nothing was drawn


# With no terminal on fd 1 the prompt is drawn on the terminal it reads from.
def test_stdout_closed_draws_on_the_terminal_of_stdin(prompt):
    session = prompt("multiline_input", "> ", close_stdout=True)
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "ab"
    report.assert_restored()


def test_terminal_hangup(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    session.hangup()
    report = session.finish()
    assert report.exception == "RuntimeError"
    assert report.message.startswith("read"), report.message


def test_stdin_hangup_with_idle_timeout(prompt):
    session = prompt("multiline_input", "> ", timeout_ms=1500, separate_stdin=True)
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    session.hangup()
    assert session.finish().result == TIMEOUT_SENTINEL
    session.wait_text(DONE_MARK)
    assert session.lines[:2] == ["> ab", DONE_MARK]


# --- editing keys, end to end --------------------------------------------------

EDITS = [
    # (initial text, keys, result); multiline_edit starts with the cursor at the end
    pytest.param("abc", [LEFT, "X"], "abXc", id="left"),
    pytest.param("abc", [RIGHT, "X"], "abcX", id="right-at-end"),
    pytest.param("abc", [LEFT, LEFT, RIGHT, "X"], "abXc", id="left-right"),
    pytest.param("one\ntwo", [HOME, "X", END, "Y"], "one\nXtwoY", id="home-end"),
    pytest.param("one\ntwo", ["\x1b[1~", "X", "\x1bOF", "Y"], "one\nXtwoY", id="home-end-alt"),
    pytest.param("one\ntwo", [CTRL_E, "Y"], "one\ntwoY", id="ctrl-e"),
    pytest.param("foo  bar", [CTRL_LEFT, "X"], "foo  Xbar", id="ctrl-left"),
    pytest.param("foo  bar", [CTRL_LEFT, CTRL_LEFT, "X"], "Xfoo  bar", id="ctrl-left-twice"),
    pytest.param("foo  bar", [CTRL_UP, CTRL_RIGHT, "X"], "fooX  bar", id="ctrl-right"),
    pytest.param("ab\ncd", [CTRL_UP, "X", CTRL_DOWN, "Y"], "Xab\ncdY", id="ctrl-up-down"),
    pytest.param("abcdef\nabc", [UP, "X"], "abcXdef\nabc", id="up-keeps-column"),
    pytest.param("abcdef\nabc", [UP, DOWN, "X"], "abcdef\nabcX", id="up-down"),
    pytest.param("ab\ncd", [UP, UP, "X"], "Xab\ncd", id="up-from-first-line"),
    pytest.param("ab\ncd", [CTRL_UP, DOWN, DOWN, "X"], "ab\ncdX", id="down-from-last-line"),
    pytest.param("hello world", [CTRL_W], "hello ", id="ctrl-w"),
    pytest.param("hello world", [ALT_BACKSPACE], "hello ", id="alt-backspace"),
    pytest.param("hello world", ["\x08"], "hello ", id="ctrl-h"),
    pytest.param("one\ntwo three", [CTRL_U], "one\n", id="ctrl-u"),
    pytest.param("one two", [CTRL_LEFT, CTRL_K], "one ", id="ctrl-k"),
    pytest.param("abc", [HOME, DELETE], "bc", id="delete"),
    pytest.param("abc", [DELETE], "abc", id="delete-at-end"),
    pytest.param("foo bar", [CTRL_UP, CTRL_DELETE], " bar", id="ctrl-delete"),
    pytest.param("abc", [BACKSPACE], "ab", id="backspace"),
    pytest.param("ae\u0301", [BACKSPACE], "a", id="backspace-grapheme"),
    pytest.param("a\u00e9\u65e5", [BACKSPACE, BACKSPACE], "a", id="backspace-multibyte"),
    pytest.param("abc", [CTRL_UP, BACKSPACE], "abc", id="backspace-at-start"),
    pytest.param("a", [CTRL_N, "b"], "a\nb", id="ctrl-n"),
    pytest.param("a", [ENTER, "b"], "a\nb", id="enter-inserts-newline"),
    pytest.param("a", ["\x1bx"], "ax", id="alt-char"),
    pytest.param("a", [ESC, "x"], "ax", id="lone-esc-ignored"),
    pytest.param("a", [TAB, "\x1b[5~", "\x1b[2~", "\x00"], "a", id="unrecognised-ignored"),
    pytest.param("\u65e5\u672c", [LEFT, "X"], "\u65e5X\u672c", id="left-over-wide"),
]


@pytest.mark.parametrize("initial, keys, expected", EDITS)
def test_edit_keys(prompt, initial, keys, expected):
    _, report = run(prompt, "multiline_edit", "> ", initial, keys=keys + [CTRL_D])
    assert report.result == expected
    report.assert_restored()


@pytest.mark.parametrize("func, args, keys, expected", [
    ("multiline_edit", ("> ", "a", False), [ENTER], "a"),
    ("multiline_input", ("> ",), ["abc", CTRL_A, "X", ENTER], "Xabc"),
    ("multiline_input_autoreturn", ("> ", ["zz"]), ["abc", CTRL_A, "X", ENTER], "Xabc"),
    ("multiline_input", ("> ",), ["a", CTRL_N, "b", ENTER], "a\nb"),
    ("multiline_input", ("> ",), ["ab", ENTER, "cd"], "ab"),
])
def test_mode_keys(prompt, func, args, keys, expected):
    _, report = run(prompt, func, *args, keys=keys)
    assert report.result == expected


# --- what is on the screen -----------------------------------------------------

def test_cursor_follows_keys(prompt):
    session = prompt("multiline_edit", "> ", "one\ntwo")
    session.wait_lines(["> one", "two"])
    assert session.cursor == (1, 3)
    session.keys(UP)
    session.wait_for(lambda: session.cursor == (0, 5), what="cursor after Up")
    session.keys(LEFT, LEFT)
    session.wait_for(lambda: session.cursor == (0, 3), what="cursor after Left")
    session.keys(BACKSPACE)
    session.wait_lines(["> ne", "two"])
    assert session.cursor == (0, 2)
    session.keys(CTRL_D)
    assert session.finish().result == "ne\ntwo"
    session.wait_text(DONE_MARK)
    assert session.lines[:3] == ["> ne", "two", DONE_MARK]


@pytest.mark.parametrize("burst", [False, True], ids=["typed", "one-write"])
def test_shrinking_text_is_erased(prompt, burst):
    session = prompt("multiline_edit", "> ", "one\ntwo\nthree")
    session.wait_lines(["> one", "two", "three"])
    keys = ["zz", CTRL_U, BACKSPACE, CTRL_U, BACKSPACE]
    if burst:
        session.send("".join(keys))
    else:
        session.keys(*keys)
    # The frame before the last key shows these rows too, with the cursor a
    # row lower: the end is the rows and the cursor together.
    session.wait_for(lambda: session.lines[:3] == ["> one", "", ""] and session.cursor == (0, 5),
                     what="the rows of the shrunk text, the cursor after it")


def test_burst_leaves_the_screen_as_typing_does(prompt):
    # The text grows past the bottom of the screen, scrolling it, then
    # shrinks again: a burst that skips frames must end on the same screen.
    keys = ["line%d\r" % i for i in range(6)] + [CTRL_W, BACKSPACE] * 5 + ["end"]
    screens = []
    for burst in (False, True):
        session = prompt("multiline_edit", "> ", "", cols=20, rows=6, preamble="top\n" * 4)
        session.wait_ready()
        session.send("".join(keys)) if burst else session.keys(*keys)
        session.wait_for(lambda: "> line0end" in session.lines, what="the shrunk text")
        screens.append((session.lines, session.cursor))
        session.keys(CTRL_D)
        assert session.finish().result == "line0end"
    assert screens[0] == screens[1]


@pytest.mark.parametrize("typed, line, column", [
    ("\u65e5\u672c", "> \u65e5\u672c", 6),
    ("h\u00e9llo", "> h\u00e9llo", 7),
    ("e\u0301x", "> e\u0301x", 4),
    ("a\U0001F600b", "> a??b", 6),
])
def test_wide_and_multibyte_characters(prompt, typed, line, column):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.keys(typed)
    session.wait_for(lambda: session.cursor == (0, column), what="cursor column %d" % column)
    assert session.lines[0] == unicodedata.normalize("NFC", line)  # pyte composes
    session.keys(ENTER)
    assert session.finish().result == typed


@pytest.mark.parametrize("cols, typed, lines, cursor", [
    (20, "aaaa bbbb cccc dddd eeee", ["> aaaa bbbb cccc", "dddd eeee"], (1, 9)),
    (20, "x" * 25, ["> " + "x" * 18, "x" * 7], (1, 7)),
    (10, "xxxxxxx\u65e5", ["> xxxxxxx", "\u65e5"], (1, 2)),
])
def test_wrapping(prompt, cols, typed, lines, cursor):
    session = prompt("multiline_input", "> ", cols=cols)
    session.wait_ready()
    session.send(typed)
    session.wait_lines(lines)
    assert session.cursor == cursor
    session.keys(ENTER)
    assert session.finish().result == typed


def test_visible_window(prompt):
    text = "\n".join("line%d" % i for i in range(10))
    session = prompt("multiline_edit", "> ", text, cols=20, rows=5)
    last = ["line%d" % i for i in range(5, 10)]
    first = ["> line0"] + ["line%d" % i for i in range(1, 5)]
    session.wait_lines(last)
    assert session.cursor == (4, 5)
    session.keys(CTRL_UP)
    session.wait_lines(first)
    assert session.cursor == (0, 2)
    session.keys(DOWN, DOWN)
    session.wait_for(lambda: session.cursor == (2, 0), what="cursor on row 2")
    assert session.lines == first
    session.keys(CTRL_DOWN)
    session.wait_lines(last)
    assert session.cursor == (4, 5)
    session.keys(CTRL_D)
    assert session.finish().result == text


def test_terminal_paste_of_100_kb(prompt):
    words = ["alpha", "b\u00e9ta", "\u65e5\u672c", "gamma-7", "x"]
    parts, size = [], 0
    while size < 100_000:
        piece = " ".join(words[(len(parts) + k) % 5] for k in range(6)) + "\n"
        parts.append(piece)
        size += len(piece.encode())
    text = "".join(parts)
    session = prompt("multiline_edit", "> ", "")
    session.wait_ready()
    session.send(text)
    session.keys(CTRL_D)
    report = session.finish(timeout=180)
    assert report.result.encode() == text.encode()
    report.assert_restored()
    assert parts[-1].rstrip("\n") in session.lines
