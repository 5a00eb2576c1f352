"""Text that could drive the terminal, and bytes that are not UTF-8, as a user
types, pastes or hands them over: the screen stays put, the terminal answers
nothing, the prompt returns the text and leaves the terminal as it found it."""

import pyte
import pytest

from pty_harness import CTRL_D, CTRL_UP, CTRL_V, DONE_MARK, ENTER, ESC
from test_paste import StandInXclip

PREAMBLE = "before the prompt"

# Sequences that clear, query, switch or reconfigure the terminal, each
# written with the escape byte and with its one-character C1 form.
HOSTILE = [
    pytest.param("\x1b[2J", id="clear-screen"),
    pytest.param("\x1b[6n", id="report-cursor"),
    pytest.param("\x1b[?1049h", id="other-screen"),
    pytest.param("\x1b[?1000h", id="mouse-reporting"),
    pytest.param("\x1b[7m", id="reverse-video"),
    pytest.param("\x1b[?25l", id="hide-cursor"),
    pytest.param("\x1bc", id="full-reset"),
    pytest.param("\x1b]2;pwned\x1b\\", id="window-title"),
    pytest.param("\x9b2J", id="c1-clear-screen"),
    pytest.param("\x9b6n", id="c1-report-cursor"),
    pytest.param("\x9b7m", id="c1-reverse-video"),
    pytest.param("\x9d2;pwned\x9c", id="c1-window-title"),
]

# Typed, pasted or given as initial text, with what the prompt returns: one
# U+FFFD for each maximal invalid subpart, as Python decodes with "replace".
INVALID = [
    pytest.param(b"a\xffb", id="byte-ff"),
    pytest.param(b"a\xc3(b", id="lead-before-ascii"),
    pytest.param(b"a\xed\xa0\x80b", id="surrogate"),
    pytest.param(b"a\xc0\xafb", id="overlong"),
    pytest.param(b"a\xf0\x9f\x98", id="cut-off-at-the-end"),
    pytest.param(b"\x80\xbfa", id="continuation-bytes"),
]


def shown(text):
    """The text as the editor draws it: escape bytes, DEL and C1 controls as "?"."""
    return "".join("?" if c in (ESC, "\x7f") or "\x80" <= c <= "\x9f" else c for c in text)


def typed(text):
    """The writes that type `text`: ESC ESC gives a literal escape byte."""
    keys = []
    for i, part in enumerate(text.split(ESC)):
        if i:
            keys.append(ESC + ESC)
        if part:
            keys.append(part)
    return keys


@pytest.fixture
def hostile_prompt(prompt, tmp_path):
    """A prompt below a preamble line, its terminal's answers recorded."""
    def start(func, *args, clip=None, **kwargs):
        path_dirs = [StandInXclip(str(tmp_path), clip).dir] if clip is not None else []
        # The stand-in xclip is chosen only where an X display is named.
        env = {"DISPLAY": ":kirv-stand-in"} if clip is not None else None
        session = prompt(func, *args, preamble=PREAMBLE + "\n", path_dirs=path_dirs, env=env,
                         **kwargs)
        session.answers = []
        session.screen.write_process_input = session.answers.append
        session.wait_ready()
        return session
    return start


def answers_to(data):
    """What pyte answers to `data` written on a fresh screen."""
    screen = pyte.Screen(1, 1)
    answers = []
    screen.write_process_input = answers.append
    pyte.ByteStream(screen).feed(data)
    return answers


# The prompt's own question about the keyboard, asked once: pyte answers
# its device attributes part.
KEYBOARD_QUERY_ANSWERS = answers_to(b"\x1b[?u\x1b[c")


def assert_terminal_untouched(session, report):
    """Nothing the text held reached the terminal, and the prompt left it as found."""
    report.assert_restored()
    assert session.lines[0] == PREAMBLE
    assert session.answers == KEYBOARD_QUERY_ANSWERS
    assert session.screen.title == ""
    assert session.screen.mode == pyte.Screen(1, 1).mode
    row = next(y for y, line in enumerate(session.lines) if DONE_MARK in line)
    x = session.lines[row].index(DONE_MARK)
    for cell in (session.screen.buffer[row][x + i] for i in range(len(DONE_MARK))):
        assert (cell.fg, cell.bg, cell.bold, cell.reverse) == ("default", "default", False,
                                                               False)


@pytest.mark.parametrize("sequence", HOSTILE)
def test_typed_sequence_is_drawn_not_obeyed(hostile_prompt, sequence):
    session = hostile_prompt("multiline_input", "> ")
    text = "a" + sequence + "b"
    session.keys(*typed(text))
    session.wait_lines([PREAMBLE, "> " + shown(text)])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == text
    assert_terminal_untouched(session, report)
    assert sequence.encode() not in session.raw_output


@pytest.mark.parametrize("sequence", HOSTILE)
def test_pasted_sequence_is_drawn_not_obeyed(hostile_prompt, sequence):
    text = "a" + sequence + "\x07\x7fb"
    session = hostile_prompt("multiline_input", "> ", clip=text)
    session.keys(CTRL_V)
    session.wait_lines([PREAMBLE, "> " + shown(text).replace("\x07", "?")])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == text
    assert_terminal_untouched(session, report)
    assert sequence.encode() not in session.raw_output


@pytest.mark.parametrize("sequence", HOSTILE)
def test_long_paste_label_shows_the_sequence_but_keeps_its_own_colours(hostile_prompt,
                                                                        sequence):
    text = sequence + "x" * 200
    head = text.encode()[:24].decode()
    session = hostile_prompt("multiline_input", "> ", clip=text, cols=120)
    session.keys(CTRL_V)
    session.wait_text("> [" + shown(head) + " ...... " + "x" * 36 + ": ")
    bracket = session.screen.buffer[1][2]
    assert (bracket.data, bracket.fg, bracket.bold) == ("[", "green", True)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == text
    assert_terminal_untouched(session, report)


@pytest.mark.parametrize("sequence", HOSTILE)
def test_initial_text_is_drawn_not_obeyed(hostile_prompt, sequence):
    text = "a" + sequence + "\x07\x7fb"
    session = hostile_prompt("multiline_edit", "> ", text)
    session.wait_lines([PREAMBLE, "> " + shown(text).replace("\x07", "?")])
    session.keys(CTRL_D)
    report = session.finish()
    assert report.result == text
    assert_terminal_untouched(session, report)


def test_prompt_keeps_its_colour_and_the_terminal_is_reset_after(hostile_prompt):
    session = hostile_prompt("multiline_input", "\x1b[1;31m> ")
    session.keys("hi")
    session.wait_lines([PREAMBLE, "> hi"])
    first = session.screen.buffer[1][0]
    assert (first.fg, first.bold) == ("red", True)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "hi"
    assert_terminal_untouched(session, report)


def test_forty_bells_wrap_at_the_width(hostile_prompt):
    # A row wider than the terminal wraps there, and every later redraw,
    # counting rows the terminal does not have, lands on the wrong line.
    text = "\x07" * 40
    session = hostile_prompt("multiline_edit", "", text, cols=20)
    session.wait_lines([PREAMBLE, "?" * 20, "?" * 20])
    session.keys("x", CTRL_UP, "w")
    session.wait_lines([PREAMBLE, "w" + "?" * 19, "?" * 20, "?x"])
    session.pause(0.2)
    assert session.lines[4:] == [""] * (session.rows - 4)
    assert session.cursor == (1, 1)
    session.keys(CTRL_D)
    report = session.finish()
    assert report.result == "w" + text + "x"
    assert_terminal_untouched(session, report)


@pytest.mark.parametrize("raw", INVALID)
def test_typed_invalid_utf8_is_returned_repaired(hostile_prompt, raw):
    expected = raw.decode("utf-8", "replace")
    session = hostile_prompt("multiline_input", "> ")
    session.keys(raw)
    session.wait_lines([PREAMBLE, "> " + expected])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == expected
    assert_terminal_untouched(session, report)


def test_a_stray_lead_byte_never_swallows_the_next_key(hostile_prompt):
    session = hostile_prompt("multiline_input", "> ")
    session.send(b"ab\xc3\r")  # one write: Enter follows the lead byte at once
    report = session.finish(timeout=10)
    assert report.result == "ab\ufffd"
    assert_terminal_untouched(session, report)


@pytest.mark.parametrize("raw", INVALID)
def test_pasted_invalid_utf8_is_returned_repaired(hostile_prompt, raw):
    expected = raw.decode("utf-8", "replace")
    session = hostile_prompt("multiline_input", "> ", clip=raw)
    session.keys(CTRL_V)
    session.wait_lines([PREAMBLE, "> " + expected])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == expected
    assert_terminal_untouched(session, report)


@pytest.mark.parametrize("raw", INVALID)
def test_invalid_utf8_initial_text_is_returned_repaired(hostile_prompt, raw):
    expected = raw.decode("utf-8", "replace")
    session = hostile_prompt("multiline_edit", "> ", raw)
    session.wait_lines([PREAMBLE, "> " + expected])
    session.keys(CTRL_D)
    report = session.finish()
    assert report.result == expected
    assert_terminal_untouched(session, report)
