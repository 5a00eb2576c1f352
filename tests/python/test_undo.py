"""No work lost: undo and redo of every kind of change, an opened paste block,
and Alt+Enter, keys into a real pty and the screen through pyte; the
clipboard is the real xclip on a private X server."""

import shutil
import subprocess

import pytest

from clipboard_servers import xvfb  # noqa: F401  (fixture)
from pty_harness import (
    ALT_BACKSPACE, ALT_ENTER, BACKSPACE, CTRL_D, CTRL_DELETE, CTRL_K, CTRL_LEFT, CTRL_O,
    CTRL_U, CTRL_UNDERSCORE, CTRL_V, CTRL_W, CTRL_Y, DELETE, ENTER, HOME, LEFT,
)

UNDO, REDO = CTRL_UNDERSCORE, CTRL_Y
PASTE_START, PASTE_END = "\x1b[200~", "\x1b[201~"
INITIAL = "alpha beta gamma"


def edit(prompt, text=INITIAL):
    session = prompt("multiline_edit", "> ", text, False, 0)
    session.wait_ready()
    session.wait_lines(["> " + text])
    return session


def rows(text):
    """The screen rows of "> " and `text`, as pyte reads them (no trailing spaces)."""
    return [row.rstrip() for row in ("> " + text).split("\n")]


def line(session, text, cursor=None):
    session.wait_lines(rows(text))
    if cursor is not None:
        session.wait_for(lambda: session.cursor == (0, 2 + cursor), what="cursor at %d" % cursor)


# Each change: the keys that place the cursor, the change, the text after it,
# and the cursor's place before it, where undo puts it back.
CHANGES = [
    pytest.param([], ["xy"], INITIAL + "xy", 16, id="typing"),
    pytest.param([], [BACKSPACE], "alpha beta gamm", 16, id="backspace"),
    pytest.param([HOME], [DELETE], "lpha beta gamma", 0, id="delete"),
    pytest.param([], [CTRL_W], "alpha beta ", 16, id="ctrl-w"),
    pytest.param([], [ALT_BACKSPACE], "alpha beta ", 16, id="alt-backspace"),
    pytest.param([HOME], [CTRL_DELETE], " beta gamma", 0, id="ctrl-delete"),
    pytest.param([CTRL_LEFT], [CTRL_U], "gamma", 11, id="ctrl-u"),
    pytest.param([CTRL_LEFT], [CTRL_K], "alpha beta ", 11, id="ctrl-k"),
    pytest.param([CTRL_LEFT], [PASTE_START + "new\nline " + PASTE_END],
                 "alpha beta new\nline gamma", 11, id="terminal-paste"),
]


@pytest.mark.parametrize("moves, change, after, before", CHANGES)
def test_undo_takes_a_change_back_and_redo_makes_it_again(prompt, moves, change, after, before):
    session = edit(prompt)
    session.keys(*moves, *change)
    changed = rows(after) + [""]
    session.wait_lines(changed)
    session.keys(UNDO)
    session.wait_lines(["> " + INITIAL, ""])
    session.wait_for(lambda: session.cursor == (0, 2 + before), what="the cursor back")
    session.keys(REDO)
    session.wait_lines(changed)
    session.keys(CTRL_D)
    report = session.finish()
    assert report.result == after
    report.assert_restored()


def test_typing_is_undone_word_by_word_and_after_a_pause(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send("one two three")  # one burst: no pause can split a word
    line(session, "one two three")
    for expected in ["one two ", "one ", ""]:
        session.keys(UNDO)
        line(session, expected, len(expected))
    session.keys(UNDO, *"x")  # nothing left to undo: the next key still lands
    line(session, "x")
    session.keys(BACKSPACE)
    line(session, "")
    session.send("ab")
    line(session, "ab")  # typed before the pause starts, however busy the machine
    session.pause(1.2)
    session.send("cd")
    line(session, "abcd")
    session.keys(UNDO)
    line(session, "ab", 2)
    session.keys(ENTER)
    assert session.finish().result == "ab"


def test_a_new_change_after_undo_drops_the_redo(prompt):
    session = edit(prompt)
    session.keys(CTRL_W, CTRL_W)
    line(session, "alpha ")
    session.keys(UNDO)
    line(session, "alpha beta ")
    session.keys("X")
    line(session, "alpha beta X")
    session.keys(REDO, "!")
    line(session, "alpha beta X!")
    session.keys(CTRL_D)
    assert session.finish().result == "alpha beta X!"


@pytest.fixture
def x_clipboard(tmp_path, xvfb):
    """The real xclip on a private X server, alone on the prompt's PATH."""
    real = shutil.which("xclip")
    if real is None:
        pytest.skip("xclip is not installed")
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "xclip").symlink_to(real)

    def put(text):
        # xclip stays behind as the selection's owner until the server ends.
        subprocess.run([real, "-selection", "clipboard", "-i"], input=text.encode(),
                       env={"PATH": "/usr/bin:/bin", **xvfb}, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10, check=True)
    return {"path_dirs": [str(folder)], "env": dict(xvfb)}, put


def test_undo_takes_back_a_clipboard_paste_and_gives_back_a_typed_clip(prompt, x_clipboard):
    options, put = x_clipboard
    put("clip text")
    session = prompt("multiline_input", "> ", **options)
    session.wait_ready()
    session.keys(*"ab", CTRL_V)
    line(session, "abclip text")
    session.keys(UNDO)
    line(session, "ab", 2)
    session.keys(REDO)
    line(session, "abclip text", 11)
    session.send(" /clip ")  # one burst: no pause can split the command's step
    line(session, "abclip text clip text ")
    session.keys(UNDO)
    line(session, "abclip text /clip ", 18)
    session.keys(UNDO)
    line(session, "abclip text ", 12)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "abclip text "
    report.assert_restored()


def test_an_opened_block_is_plain_text_and_undo_folds_it_again(prompt):
    pasted = "word " * 40
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.keys("x", PASTE_START + pasted + PASTE_END)
    session.wait_for(lambda: "words]" in session.text, what="the collapsed label")
    folded = session.lines[:1]
    session.keys(CTRL_O)
    session.wait_for(lambda: session.lines[0].startswith("> xword word word")
                     and "words]" not in session.text, what="the block's text on the screen")
    assert session.cursor == (0, 3)
    session.keys("Y")
    session.wait_for(lambda: session.lines[0].startswith("> xYword word"), what="typed into it")
    session.keys(UNDO)
    session.wait_for(lambda: session.lines[0].startswith("> xword word"), what="typing undone")
    session.keys(UNDO)
    session.wait_lines(folded)
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "x" + pasted
    report.assert_restored()


def test_a_paste_of_many_reads_is_undone_redone_opened_and_typed_into(prompt):
    """A paste long enough to come in many reads, its characters cut between
    them, its line ends as a terminal sends them (CR), lands inside the text:
    undo takes it out, redo puts it back, and it opens and takes a key at its
    start like any block."""
    lines = ["line %d d\u00f6lor \u65e5\u672c \U0001F600" % i for i in range(8000)]
    pasted = "\r".join(lines)
    landed = "\n".join(lines)
    session = edit(prompt, "ab")
    session.keys(LEFT, PASTE_START + pasted + PASTE_END)
    session.wait_for(lambda: "words]" in session.text, what="the collapsed label")
    folded = session.lines[:1]
    session.keys(UNDO)
    line(session, "ab", 1)
    session.keys(REDO)
    session.wait_lines(folded)
    first = lines[0].replace("\U0001F600", "??")  # an emoji is drawn as two "?"
    session.keys(CTRL_O)
    session.wait_for(lambda: session.lines[0] == "> a" + first
                     and "words]" not in session.text, what="the block's text on the screen")
    session.keys("Y")
    session.wait_for(lambda: session.lines[0] == "> aY" + first, what="typed into it")
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "aY" + landed + "b"
    report.assert_restored()


def test_opening_changes_nothing_without_a_block(prompt):
    session = edit(prompt)
    session.keys(LEFT, CTRL_O, "X")
    line(session, "alpha beta gammXa", 16)
    session.keys(CTRL_D)
    assert session.finish().result == "alpha beta gammXa"


@pytest.mark.parametrize("func, args", [
    ("multiline_input", ("> ",)),
    ("multiline_edit", ("> ", "", False, 0)),
    ("multiline_edit", ("> ", "", True, 0)),
    ("multiline_input_autoreturn", ("> ", ["zz"])),
], ids=["input", "edit", "edit-enter-newline", "autoreturn"])
def test_alt_enter_inserts_a_line_feed_in_every_mode(prompt, func, args):
    session = prompt(func, *args)
    session.wait_ready()
    session.keys("a", ALT_ENTER, "b")
    session.wait_lines(["> a", "b"])
    session.keys("!", CTRL_D)
    report = session.finish()
    assert report.result == "a\nb!"
    report.assert_restored()
