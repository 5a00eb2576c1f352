"""The demo, run as a newcomer would in a terminal inside tmux: each step in turn."""

import importlib.util
import os
import sys
import time

import pytest

from clipboard_servers import tmux_server  # noqa: F401  (fixture)
from test_terminal_paste import _quote, tmux

DEMO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.py"))
USERS_TEXT = "kept by the user"


def readme_keys():
    """The README's key table, as the demo reads it."""
    spec = importlib.util.spec_from_file_location("demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo.keys()


class Window:
    """The demo in a tmux window of its own; its exit status is printed when it ends."""

    def __init__(self, server, name, env, *flags):
        self.server, self.name = server, name
        command = "env %s %s %s %s; echo demo ended with status $?; sleep 30" % (
            env, sys.executable, DEMO, " ".join(flags))
        tmux(server, "new-window", "-d", "-n", name, command)

    def screen(self):
        # -J joins wrapped lines; some tmux versions keep the padding after them.
        shown = tmux(self.server, "capture-pane", "-p", "-J", "-S", "-200", "-t", ":" + self.name)
        return "\n".join(line.rstrip() for line in shown.split("\n"))

    def keys(self, *keys):
        tmux(self.server, "send-keys", "-t", ":" + self.name, *keys)

    def wait(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.screen():
            if time.monotonic() > deadline:
                raise AssertionError("%r never appeared; screen:\n%s" % (text, self.screen()))
            time.sleep(0.05)


@pytest.mark.parametrize("answer, flags, end", [
    ("y", [], "tour"), ("y", ["--debug"], "ctrl-c"), ("n", [], "tour"),
], ids=["lend-clipboard", "lend-clipboard-debug-ctrl-c", "keep-clipboard"])
def test_demo_tour_in_tmux(tmux_server, answer, flags, end):
    # The user's own text is the newest buffer, the one the clipboard reads.
    tmux(tmux_server, "set-buffer", "-b", "lines", "first\nsecond")
    tmux(tmux_server, "set-buffer", USERS_TEXT)
    demo = Window(tmux_server, "demo",
                  "LC_ALL=C.UTF-8 TMUX=%s PATH=/usr/bin:/bin" % _quote(tmux_server["TMUX"]),
                  *flags)

    demo.wait("Type or paste>")
    shown = demo.screen()
    for key in ("Ctrl+_", "Ctrl+Y", "Ctrl+O", "Ctrl+Z", "Alt+Enter, Ctrl+N"):
        assert "\n  %s" % key in shown, "the demo leaves out " + key
    for key, action in readme_keys():
        assert "  %s: %s\n" % (key, action) in shown
    tmux(tmux_server, "paste-buffer", "-p", "-b", "lines", "-t", ":demo")
    demo.keys("Enter")
    demo.wait("multiline_input returned 'first\\nsecond'")

    demo.wait("y/n>")
    assert tmux(tmux_server, "show-buffer") == USERS_TEXT, "touched before the answer"
    demo.keys(answer)
    demo.wait("Paste>")
    demo.keys("C-v")
    if answer == "y":
        assert "Copied a long text to the clipboard: yes" in demo.screen()
        demo.wait("words]")
        demo.keys("Enter")
        # Eight lines of the sample, shown by their two ends.
        demo.wait("characters)")
        shown = demo.screen()
        assert "returned 'Line 1 of a long copied text" in shown
        assert "Line 8 of a long copied text" in shown and "Line 4" not in shown
    else:
        demo.wait("Paste> " + USERS_TEXT)
        demo.keys("Enter")
        demo.wait("multiline_input returned %r" % USERS_TEXT)

    demo.wait("Edit>")
    if end == "ctrl-c":
        demo.keys("C-c")
        demo.wait("demo ended with status 130")
        assert "Left the demo (Ctrl+C)." in demo.screen()
    else:
        demo.keys("C-d")
        demo.wait("Choose>")
        demo.keys("y", "e", "s")
        demo.wait("multiline_input_autoreturn returned 'yes'")
        demo.wait("Chat>")
        demo.wait("[thread] line 2, printed above the prompt")
        demo.keys("h", "i")
        demo.wait("Chat> hi")
        demo.keys("Enter")
        demo.wait("multiline_input returned 'hi'")
        demo.wait("That was the tour.")
        assert "KIRV_TIMEOUT_ERROR" in demo.screen()
        demo.wait("demo ended with status 0")

    shown = demo.screen()
    assert ("Your clipboard holds its earlier text again." in shown) == (answer == "y")
    assert tmux(tmux_server, "show-buffer") == USERS_TEXT
    # The clipboard calls' own lines show only when asked for.
    assert ("clipboard: tmux show-buffer" in shown) == ("--debug" in flags)
    assert ("clipboard: tmux load-buffer" in shown) == ("--debug" in flags)


def test_demo_says_why_no_clipboard(tmux_server):
    bare = Window(tmux_server, "bare", "-u TMUX -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8")
    bare.wait("Type or paste>")
    bare.keys("Enter")
    bare.wait("Clipboard: unreachable: no WAYLAND_DISPLAY, DISPLAY or TMUX")
    bare.keys("C-c")
    bare.wait("demo ended with status 130")
    assert "Left the demo (Ctrl+C)." in bare.screen()
