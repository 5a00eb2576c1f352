"""The terminal's own paste: bracketed paste through a pty and through tmux."""

import os
import subprocess
import sys
import time

from clipboard_servers import tmux_server  # noqa: F401  (fixture)
from pty_harness import CTRL_C, CTRL_D, ENTER

PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l"


def bracketed(text):
    return "\x1b[200~" + text + "\x1b[201~"


def test_multi_line_paste_is_text_and_the_mode_is_switched_off(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send(bracketed("line1\r\nline2\rline3\n"))
    session.wait_lines(["> line1", "line2", "line3"])
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "line1\nline2\nline3\n"
    report.assert_restored()
    out = bytes(session.raw_output)
    assert out.count(PASTE_ON) == 1 and out.count(PASTE_OFF) == 1
    assert out.index(PASTE_ON) < out.index(b"> ") < out.index(PASTE_OFF)


def test_long_paste_collapses_and_pasted_keys_do_nothing(prompt):
    text = "/clip " + "word " * 40 + "\x03\x04"
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send(bracketed(text))
    session.wait_for(lambda: "words]" in session.text, what="the collapsed label")
    session.keys(CTRL_D)
    report = session.finish()
    assert report.result == text


def test_paste_matches_an_option_only_whole(prompt):
    session = prompt("multiline_input_autoreturn", "? ", ["yes"])
    session.wait_ready()
    session.send(bracketed("yesterday"))
    session.wait_lines(["? yesterday"])
    assert not session.done()
    session.send("\x7f" * 6)
    assert session.finish().result == "yes"


def test_keys_typed_ahead_reach_the_next_prompt(prompt):
    session = prompt("multiline_input", "> ", repeat=3)
    session.wait_ready()
    session.send(bracketed("one\ntwo") + "\rsecond\rthird\r")
    assert session.finish().result == ["one\ntwo", "second", "third"]


# A slow link stalls a paste: what came is shown, nothing is submitted, and
# the rest joins it however late it comes.
def test_a_stalled_paste_is_shown_and_arrives_whole(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send("\x1b[200~echo safe &&\r")
    session.wait_lines(["> echo safe &&"])
    session.pause(1.3)
    assert not session.done(), "a stall submitted part of a paste"
    session.send("rm -rf ~/important\rls\x1b[201~")
    session.wait_lines(["> echo safe &&", "rm -rf ~/important", "ls"])
    assert not session.done(), "a line of the paste submitted"
    session.keys(CTRL_D)
    assert session.finish().result == "echo safe &&\nrm -rf ~/important\nls"


# When the end marker never comes, Ctrl+C alone after a second of quiet
# gets the user out; Enter is still part of the paste.
def test_lost_end_marker_is_left_with_a_lone_ctrl_c(prompt):
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.send("\x1b[200~half a paste")
    session.wait_lines(["> half a paste"])
    session.send(ENTER)
    session.pause(1.1)  # the quiet that tells a lone Ctrl+C from pasted bytes
    assert not session.done()
    session.send(CTRL_C)
    report = session.finish(timeout=10)
    assert report.exception == "KeyboardInterrupt"
    report.assert_restored()


def tmux(server, *args):
    base = ["tmux", "-S", server["socket"], "-f", "/dev/null"]
    return subprocess.run(base + list(args), check=True, capture_output=True, text=True,
                          timeout=10).stdout


def test_tmux_paste_buffer_arrives_whole(tmux_server, tmp_path):
    out = tmp_path / "result"
    script = ("import _kirv_prompt; r = _kirv_prompt.input.multiline_input('> '); "
              "open(%r, 'w').write(r)" % str(out))
    command = "env LC_ALL=C.UTF-8 %s -c %s" % (sys.executable, _quote(script))
    tmux(tmux_server, "new-window", "-d", "-n", "prompt", command)
    _wait(lambda: tmux(tmux_server, "capture-pane", "-p", "-t", ":prompt").startswith(">"))
    tmux(tmux_server, "set-buffer", "-b", "two", "first line\nsecond line")
    tmux(tmux_server, "paste-buffer", "-p", "-b", "two", "-t", ":prompt")
    _wait(lambda: "second line" in tmux(tmux_server, "capture-pane", "-p", "-t", ":prompt"))
    tmux(tmux_server, "send-keys", "-t", ":prompt", "Enter")
    _wait(out.exists)
    assert out.read_text() == "first line\nsecond line"


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _wait(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.05)
