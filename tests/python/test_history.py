"""Earlier entries: Up and Down, the Ctrl+R search and a collapsed paste
brought back, keys into a real pty and the screen through pyte, and the
search in kitty with its key protocol on; the history file as several
processes share it."""

import fcntl
import json
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import _kirv_prompt
from clipboard_servers import xvfb_server
from pty_harness import (BACKSPACE, CTRL_A, CTRL_C, CTRL_D, CTRL_N, CTRL_O, CTRL_UNDERSCORE,
                         CTRL_UP, DOWN, ENTER, ESC, UP)
from test_real_terminals import XdotoolKeys, require, terminal_window, x_env

History = _kirv_prompt.input.History
CTRL_R, CTRL_G = "\x12", "\x07"
PASTE_START, PASTE_END = "\x1b[200~", "\x1b[201~"


def with_history(entries=(), path=None, max_entries=1000):
    """Child setup: the prompt gets a History holding `entries`."""
    return textwrap.dedent("""
        import functools
        history = _kirv_prompt.input.History(%r, max_entries=%d)
        for entry in %r:
            history.append(entry)
        func = functools.partial(func, history=history)
        """ % (path, max_entries, list(entries)))


def start(prompt, entries=(), func="multiline_input", args=("> ",), **kwargs):
    session = prompt(func, *args, setup=with_history(entries), **kwargs)
    session.wait_ready()
    see(session, [args[0].rstrip()])
    return session


def see(session, rows):
    """Waits for the screen's top rows, as pyte reads them (no trailing spaces)."""
    session.wait_lines([row.rstrip() for row in rows])


def at(session, rows, cursor):
    """Waits for the screen's top rows and the cursor (row, column)."""
    see(session, rows)
    session.wait_for(lambda: session.cursor == cursor, what="cursor at %r" % (cursor,))


# Each case: the entries, then steps of (keys, top rows, cursor) and the result.
RECALLS = [
    pytest.param(["first", "second"], [
        ("draft", ["> draft"], (0, 7)),
        (UP, ["> second", ""], (0, 8)),
        (UP, ["> first", ""], (0, 7)),
        (UP, ["> first"], (0, 2)),        # nothing older: Up goes to the start, as without
        (DOWN, ["> second"], (0, 8)),
        (DOWN, ["> draft"], (0, 7)),      # past the newest: the draft
        (DOWN, ["> draft"], (0, 7)),
    ], "draft", id="one-line entries"),
    pytest.param(["one\ntwo\nthree"], [
        (UP, ["> one", "two", "three"], (2, 5)),
        (UP, ["> one", "two", "three"], (1, 3)),  # inside the entry Up moves a line
        (UP, ["> one", "two", "three"], (0, 5)),
        (DOWN, ["> one", "two", "three"], (1, 3)),
        (DOWN, ["> one", "two", "three"], (2, 3)),  # keeping the column
        (DOWN, ["> ", "", ""], (0, 2)),
    ], "", id="multi-line entry"),
    pytest.param(["older", "w" * 30], [
        (UP, ["> " + "w" * 18, "w" * 12], (1, 12)),
        (UP, ["> older", ""], (0, 7)),    # the wrapped first line is one line
        (DOWN, ["> " + "w" * 18, "w" * 12], (1, 12)),
    ], "w" * 30, id="wrapped first line"),
    pytest.param(["entry"], [
        ("ab" + CTRL_N + "cd" + CTRL_UP, ["> ab", "cd"], (0, 2)),
        (UP, ["> entry", ""], (0, 7)),
        (DOWN, ["> ab", "cd"], (0, 2)),   # the draft as it was, its cursor too
        ("X", ["> Xab", "cd"], (0, 3)),
    ], "Xab\ncd", id="draft kept with its cursor"),
    pytest.param(["entry"], [
        ("new", ["> new"], (0, 5)),
        (UP + "!", ["> entry!"], (0, 8)),
        (CTRL_UNDERSCORE, ["> entry"], (0, 7)),
        (CTRL_UNDERSCORE, ["> new"], (0, 5)),  # a recall is one undo step
    ], "new", id="undo takes a recall back"),
]


@pytest.mark.parametrize("entries, steps, result", RECALLS)
def test_up_and_down_walk_the_entries_and_come_back_to_the_draft(prompt, entries, steps,
                                                                  result):
    session = start(prompt, entries, cols=20)
    for keys, rows, cursor in steps:
        session.send(keys)
        at(session, rows, cursor)
    session.send(ENTER)
    assert session.finish().result == result


def test_an_edited_entry_is_submitted_and_the_history_keeps_the_original(prompt):
    session = prompt("multiline_input", "> ", setup=with_history(["keep me"]) + textwrap.dedent("""
        def both(*args, prompt=func, **kwargs):
            return [prompt(*args, **kwargs), history.entries()]
        """) + "func = both\n")
    session.wait_ready()
    session.send(UP)
    see(session, ["> keep me"])
    session.send(BACKSPACE * 2 + "!")
    see(session, ["> keep !"])
    session.send(ENTER)
    assert session.finish().result == ["keep !", ["keep me", "keep !"]]


SEARCH_ENTRIES = ["make test", "git commit", "make bench", "ls"]

# Each case: the keys after "draft" and Ctrl+R, the rows they show, the keys
# that leave the search, the rows then, and the text submitted at last.
SEARCHES = [
    pytest.param("make", ["> make bench", "search: make"], ENTER, ["> make bench", ""],
                 "make bench", id="newest match, enter takes it"),
    pytest.param("make" + CTRL_R, ["> make test", "search: make"], ENTER, ["> make test"],
                 "make test", id="ctrl+r again: the older match"),
    pytest.param("make" + CTRL_R + CTRL_R, ["> make test", "search: make"], ENTER,
                 ["> make test"], "make test", id="no older match: it stays"),
    pytest.param("make" + CTRL_R + BACKSPACE, ["> make bench", "search: mak"], None, None,
                 None, id="backspace shortens the query"),
    pytest.param("mzz", ["> draft", "no match: mzz"], ENTER, ["> draft", ""], "draft",
                 id="no match"),
    pytest.param("mzz" + BACKSPACE * 2, ["> make bench", "search: m"], None, None, None,
                 id="backspace after no match"),
    pytest.param("commit", ["> git commit", "search: commit"], ESC, ["> draft", ""], "draft",
                 id="esc leaves the text as it was"),
    pytest.param("commit", ["> git commit", "search: commit"], CTRL_G, ["> draft", ""],
                 "draft", id="ctrl+g leaves the text as it was"),
    pytest.param("test", ["> make test", "search: test"], CTRL_A + "!", ["> !make test"],
                 "!make test", id="another key takes the match and acts"),
]


@pytest.mark.parametrize("query, searching, leave, after, result", SEARCHES)
def test_ctrl_r_searches_back_as_the_query_is_typed(prompt, query, searching, leave, after,
                                                    result):
    session = start(prompt, SEARCH_ENTRIES)
    session.send("draft")
    see(session, ["> draft"])
    session.send(CTRL_R)
    see(session, ["> draft", "search: "])
    for key in query:
        session.send(key)
    see(session, searching)
    row = len(searching) - 1
    session.wait_for(lambda: session.cursor == (row, len(searching[-1])), what="cursor on query")
    if leave is None:
        return
    session.keys(leave)
    see(session, after)
    session.send(ENTER)
    report = session.finish()
    assert report.result == result
    report.assert_restored()


def test_a_recalled_paste_comes_back_collapsed_and_opens(prompt, tmp_path):
    pasted = "pasted " * 20 + "end"
    path = str(tmp_path / "history")
    session = prompt("multiline_input", "> ", setup=with_history(path=path), repeat=2,
                     cols=120)
    session.wait_ready()
    session.send("see " + PASTE_START + pasted + PASTE_END)
    session.wait_text("words]")
    label = session.lines[0][len("> see "):]
    assert label.startswith("[pasted") and label.endswith("words]")
    session.send(ENTER)
    see(session, ["> see " + label, "> "])
    session.send(UP)
    see(session, ["> see " + label, "> see " + label])
    session.send(CTRL_O)
    session.wait_text("pasted end")
    session.send(ENTER)
    assert session.finish().result == ["see " + pasted] * 2
    record = json.loads(open(path).read().splitlines()[0])
    assert record == {"text": "see " + pasted, "blocks": [{"start": 4, "length": len(pasted)}]}


ENDINGS = [
    pytest.param("multiline_input", ("> ",), "typed" + ENTER, ["typed"], id="enter"),
    pytest.param("multiline_edit", ("> ", "x"), "y" + CTRL_D, ["xy"], id="ctrl+d"),
    pytest.param("multiline_input_autoreturn", ("> ", ["yes"]), "yes", ["yes"], id="option"),
    pytest.param("multiline_edit", ("> ", "x"), CTRL_A, [], id="abandoned edit"),
    pytest.param("multiline_input", ("> ",), "typed" + CTRL_C, [], id="interrupt"),
    pytest.param("multiline_input", ("> ", 300), "typed", [], id="timeout"),
]


@pytest.mark.parametrize("func, args, keys, appended", ENDINGS)
def test_only_a_submit_is_appended(prompt, tmp_path, func, args, keys, appended):
    path = str(tmp_path / "history")
    session = prompt(func, *args, setup=with_history(path=path))
    session.wait_ready()
    session.send(keys)
    session.finish()
    assert History(path).entries() == appended


def test_an_entry_another_process_appended_shows_at_the_next_prompt(prompt, tmp_path):
    path = str(tmp_path / "history")
    History(path).append("old")
    session = prompt("multiline_input", "> ", setup=with_history(path=path), repeat=2)
    session.wait_ready()
    History(path).append("from elsewhere")  # while the first prompt runs
    session.send(UP)
    see(session, ["> old"])           # read at this prompt's start
    session.send(ENTER)
    see(session, ["> old", "> "])
    session.send(UP)
    see(session, ["> old", "> old"])  # submitted after the other's entry
    session.send(UP)
    see(session, ["> old", "> from elsewhere"])
    session.send(ENTER)
    assert session.finish().result == ["old", "from elsewhere"]
    assert History(path).entries() == ["old", "from elsewhere", "old", "from elsewhere"]


def test_a_prompt_goes_on_when_its_history_file_went_away(prompt, tmp_path):
    folder = tmp_path / "gone"
    folder.mkdir()
    path = str(folder / "history")
    History(path).append("kept")
    session = prompt("multiline_input", "> ", setup=with_history(path=path) + textwrap.dedent("""
        import shutil
        shutil.rmtree(%r)
        """ % str(folder)))
    session.wait_ready()
    session.send(UP)
    see(session, ["> kept"])
    session.send("!" + ENTER)
    assert session.finish().result == "kept!"


def test_a_lock_held_for_ever_costs_the_file_not_the_prompt(prompt, tmp_path):
    path, ready, go = (str(tmp_path / name) for name in ("history", "ready", "go"))
    History(path).append("before the lock")
    # The child opens the history, then waits until the lock is taken.
    session = prompt("multiline_input", "> ", setup=with_history(path=path) + textwrap.dedent("""
        import time
        open(%r, "w").close()
        while not os.path.exists(%r):
            time.sleep(0.005)
        """ % (ready, go)))
    with open(path) as held:
        session.wait_for(lambda: os.path.exists(ready), what="history opened")
        fcntl.flock(held, fcntl.LOCK_EX)
        open(go, "w").close()
        with pytest.raises(BlockingIOError, match="history"):
            History(path)
        session.wait_ready()
        session.send(UP)
        see(session, ["> before the lock"])
        session.send("!" + ENTER)
        assert session.finish().result == "before the lock!"
    assert History(path).entries() == ["before the lock"]  # the append gave up


# ---- The file ------------------------------------------------------------

APPENDER = textwrap.dedent("""
    import os, sys, time
    import _kirv_prompt
    path, name, go = sys.argv[1:]
    history = _kirv_prompt.input.History(path, max_entries=5000)
    open(go + "." + name, "w").close()
    while not os.path.exists(go):
        time.sleep(0.001)
    for i in range(500):
        history.append("%s %d\\n" % (name, i) + "x" * (i * 7 % 3000))
    """)


def test_two_processes_appending_at_once_lose_nothing(tmp_path):
    path, go = str(tmp_path / "history"), str(tmp_path / "go")
    writers = [subprocess.Popen([sys.executable, "-c", APPENDER, path, name, go])
               for name in ("a", "b")]
    try:
        # Both are ready before either writes, so the appends overlap.
        while not all(os.path.exists(go + "." + n) for n in "ab"):
            assert all(w.poll() is None for w in writers)
            time.sleep(0.005)
        open(go, "w").close()
        assert [w.wait(timeout=120) for w in writers] == [0, 0]
    finally:
        for w in writers:
            w.kill()
    entries = History(path, max_entries=5000).entries()
    assert len(entries) == 1000
    for name in "ab":
        mine = [e for e in entries if e.startswith(name + " ")]
        assert mine == ["%s %d\n" % (name, i) + "x" * (i * 7 % 3000) for i in range(500)]
    assert len(open(path, "rb").read().splitlines()) == 1000


def test_records_that_cannot_be_read_are_skipped(tmp_path):
    path = tmp_path / "history"
    path.write_bytes(b'{"text": "one"}\n'
                     b"garbage\n"
                     b'{"text": 5}\n'
                     b'{"text": "bad \\ud800 half", "blocks": [{"start": 90, "length": 3, '
                     b'"label": "[x]"}]}\n'
                     b'{"text": "two\\ttab\\nline", "future": [1, {"a": null}]}\n'
                     b'{"text": "\xff raw"}\n'
                     b'{"text": "cut sho')
    history = History(path)
    assert history.entries() == ["one", "bad \ufffd half", "two\ttab\nline", "\ufffd raw"]
    history.append("after the cut")
    assert History(path).entries()[-1] == "after the cut"
    assert path.read_bytes().endswith(b'{"text": "cut sho\n{"text": "after the cut"}\n')


def test_the_file_is_made_for_its_owner_only(tmp_path):
    old = os.umask(0)
    try:
        History(tmp_path / "history").append("secret")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "history").st_mode) == 0o600


def test_a_full_file_is_compacted_and_other_readers_follow(tmp_path):
    path = str(tmp_path / "history")
    writer, reader = History(path, max_entries=10), History(path, max_entries=10)
    for i in range(25):
        writer.append("entry %d" % i)
    lines = open(path).read().splitlines()
    assert 10 <= len(lines) <= 20
    assert [json.loads(line)["text"] for line in lines][-10:] == writer.entries()
    assert writer.entries() == ["entry %d" % i for i in range(15, 25)]
    reader.append("from the reader")  # its file was replaced: it writes to the new one
    assert reader.entries() == ["entry %d" % i for i in range(16, 25)] + ["from the reader"]
    assert writer.entries() == reader.entries()
    assert sorted(os.listdir(tmp_path)) == ["history"]


def test_history_arguments_and_paths_that_cannot_be_used(tmp_path):
    with pytest.raises(ValueError):
        History(max_entries=0)
    with pytest.raises(FileNotFoundError, match="no-such-folder"):
        History(str(tmp_path / "no-such-folder" / "history"))
    with pytest.raises(IsADirectoryError, match=str(tmp_path)):
        History(tmp_path)
    folder = tmp_path / "folder"
    folder.mkdir()
    history = History(folder / "history")
    os.unlink(folder / "history")
    folder.rmdir()
    with pytest.raises(OSError, match="folder/history"):
        history.append("nowhere to go")
    memory = History(max_entries=2)
    for text in ["a", "", "b", "b", "c"]:
        memory.append(text)
    assert memory.entries() == ["b", "c"] and len(memory) == 2


# ---- In a real terminal ---------------------------------------------------

KITTY_DRIVER = r"""
import json, sys
import _kirv_prompt
log = sys.argv[1]
history = _kirv_prompt.input.History()
for entry in ["make test", "git commit"]:
    history.append(entry)
for n in (1, 2):
    with open(log, "a") as f:
        f.write(json.dumps({"prompt": n}) + "\n")
    result = _kirv_prompt.input.multiline_input("> ", history=history)
    with open(log, "a") as f:
        f.write(json.dumps({"result": result}) + "\n")
"""


def test_kitty_with_its_key_protocol_on_searches_and_leaves_with_esc(tmp_path):
    """kitty reports Esc, Ctrl+R and Ctrl+G in its own form while the prompt
    has the protocol on; the search takes them as the legacy keys."""
    require("Xvfb", "kitty", "xdotool")
    driver, log, dump = (str(tmp_path / n) for n in ("driver.py", "log", "kitty.bytes"))
    with open(driver, "w") as f:
        f.write(KITTY_DRIVER)

    def logged():
        try:
            with open(log) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def wait(predicate, what):
        deadline = time.monotonic() + 30
        while not predicate():
            assert time.monotonic() < deadline, "timed out waiting for %s: %r" % (what, logged())
            time.sleep(0.02)

    def protocol_on(times):
        def on():
            try:
                with open(dump, "rb") as f:
                    return f.read().count(b"\x1b[>1u") >= times
            except FileNotFoundError:
                return False
        wait(on, "the key protocol on")

    with xvfb_server("1024x768x24") as display:
        title = "kirv-history-%d" % os.getpid()
        env = dict(x_env(display), LIBGL_ALWAYS_SOFTWARE="1")
        argv = ["kitty", "--config", "NONE", "--title", title, "--dump-bytes", dump,
                sys.executable, driver, log]
        with terminal_window(argv, title, env) as window:
            keys = XdotoolKeys(env, window, None)
            wait(lambda: {"prompt": 1} in logged(), "the first prompt")
            protocol_on(1)
            keys.type("draft")
            keys.press("ctrl+r")
            keys.type("make")
            keys.press("Escape", "Return")
            wait(lambda: {"result": "draft"} in logged(), "the draft submitted")
            wait(lambda: {"prompt": 2} in logged(), "the second prompt")
            protocol_on(2)
            keys.press("ctrl+r")
            keys.type("comm")
            keys.press("ctrl+g", "Up", "Up", "Return")
            wait(lambda: {"result": "git commit"} in logged(), "the entry recalled")
