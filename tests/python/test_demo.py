"""The demo, run as a newcomer would in a terminal inside tmux: each step in turn."""

import os
import sys

from clipboard_servers import tmux_server  # noqa: F401  (fixture)
from test_terminal_paste import _quote, _wait, tmux

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.py")


def test_demo_tour_in_tmux(tmux_server):
    command = "env LC_ALL=C.UTF-8 TMUX=%s PATH=/usr/bin:/bin %s %s; sleep 30" % (
        _quote(tmux_server["TMUX"]), sys.executable, os.path.abspath(DEMO))
    tmux(tmux_server, "new-window", "-d", "-n", "demo", command)

    def screen():
        return tmux(tmux_server, "capture-pane", "-p", "-J", "-S", "-200", "-t", ":demo")

    def keys(*args):
        tmux(tmux_server, "send-keys", "-t", ":demo", *args)

    _wait(lambda: "Type or paste>" in screen())
    tmux(tmux_server, "set-buffer", "-b", "lines", "first\nsecond")
    tmux(tmux_server, "paste-buffer", "-p", "-b", "lines", "-t", ":demo")
    keys("Enter")
    _wait(lambda: "multiline_input returned 'first\\nsecond'" in screen())

    _wait(lambda: "Paste>" in screen())
    assert "Copied a long text to the clipboard: yes" in screen()
    keys("C-v")
    _wait(lambda: "words]" in screen())
    keys("Enter")
    _wait(lambda: "returned 'Line 1 of a long copied text" in screen())

    _wait(lambda: "Edit>" in screen())
    keys("C-d")
    _wait(lambda: "Choose>" in screen())
    keys("y", "e", "s")
    _wait(lambda: "multiline_input_autoreturn returned 'yes'" in screen())
    _wait(lambda: "That was the tour." in screen(), timeout=15)
    assert "KIRV_TIMEOUT_ERROR" in screen()


def test_demo_says_why_no_clipboard(tmux_server):
    command = "env -u TMUX -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 %s %s; sleep 30" % (
        sys.executable, os.path.abspath(DEMO))
    tmux(tmux_server, "new-window", "-d", "-n", "bare", command)

    def screen():
        return tmux(tmux_server, "capture-pane", "-p", "-J", "-t", ":bare")

    _wait(lambda: "Type or paste>" in screen())
    tmux(tmux_server, "send-keys", "-t", ":bare", "Enter")
    _wait(lambda: "Clipboard: unreachable: no WAYLAND_DISPLAY, DISPLAY or TMUX" in screen())
    tmux(tmux_server, "send-keys", "-t", ":bare", "C-c")
    _wait(lambda: "Left the demo (Ctrl+C)." in screen())
