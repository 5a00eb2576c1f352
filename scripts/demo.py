"""A live tour of _kirv_prompt: the three prompts, the terminal's paste and the clipboard.

It asks before it puts a sample text on the clipboard and puts the previous
text back at the end. --debug shows the clipboard calls' diagnostic lines.
"""
import argparse
import os
import pathlib
import shutil
import sys
import threading

import _kirv_prompt as kp

LONG_TEXT = "\n".join(
    "Line %d of a long copied text: pastes over 120 bytes fold into one label." % n
    for n in range(1, 9))
# Results longer than this are shown by their two ends.
SHOWN = 160


# The README's key table is the one list of keys; the demo shows it as text.
README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def keys():
    """The rows of the README's key table (the first table under Keys), as
    (key, action) without markup."""
    section = README.read_text().split("\n## Keys\n", 1)[1]
    table = section.split("\n| ", 1)[1].split("\n\n", 1)[0]
    rows = [line.strip("| ").split(" | ") for line in ("| " + table).splitlines()]
    return [(key.replace("`", ""), action.replace("`", "")) for key, action in rows[2:]]


def print_keys():
    print("Keys:")
    for key, action in keys():
        print(f"  {key}: {action}")
    print()


def show(label, value):
    text = repr(value)
    if len(text) > SHOWN:
        half = SHOWN // 2
        text = "%s ... %s (%d characters)" % (text[:half], text[-half:], len(value))
    print(f"{label} returned {text}\n")


def clipboard_obstacle():
    """Why no clipboard tool can reach a clipboard here, in one line, or None."""
    if os.environ.get("WAYLAND_DISPLAY"):
        if shutil.which("wl-copy") and shutil.which("wl-paste"):
            return None
        return "WAYLAND_DISPLAY is set but wl-clipboard is not installed"
    if os.environ.get("DISPLAY"):
        if shutil.which("xclip") or shutil.which("xsel"):
            return None
        return "DISPLAY is set but neither xclip nor xsel is installed"
    if os.environ.get("TMUX"):
        return None if shutil.which("tmux") else "TMUX is set but tmux is not on PATH"
    return ("no WAYLAND_DISPLAY, DISPLAY or TMUX here (over SSH no tool reaches your own"
            " clipboard; your terminal's paste still works)")


class Clipboard:
    """The demo's use of the clipboard: only when allowed, and undone at the end."""

    def __init__(self, debug):
        self.debug = debug
        self.saved = None

    def lend(self, text):
        """Saves what the clipboard holds, then puts text there."""
        self.saved = kp.clipboard.get_text(warn_tty=self.debug, debug=self.debug)
        return kp.clipboard.set_text(text, warn_tty=self.debug, debug=self.debug)

    def give_back(self):
        if self.saved is None:
            return
        if not self.saved:
            print("Your clipboard held no text before; it keeps the sample text.")
        elif kp.clipboard.set_text(self.saved, warn_tty=self.debug, debug=self.debug):
            print("Your clipboard holds its earlier text again.")
        else:
            print("Your earlier clipboard text could not be put back.")
        self.saved = None


def clipboard_step(clipboard):
    obstacle = clipboard_obstacle()
    if obstacle:
        print("Clipboard: unreachable:", obstacle + ".")
        print("Paste a long text with your terminal instead: over 120 bytes it folds into a"
              " label.")
    else:
        answer = kp.input.multiline_input_autoreturn(
            "Put a long sample text on your clipboard for this step (it is put back at the"
            " end)? y/n> ", ["y", "n"])
        if answer == "y":
            copied = clipboard.lend(LONG_TEXT)
            print("Copied a long text to the clipboard:", "yes" if copied else "no")
            print("Press Ctrl+V (or type /clip): the long paste collapses into its label.")
        else:
            print("Your clipboard is left alone. Ctrl+V (or /clip) pastes what it holds.")
    show("multiline_input", kp.input.multiline_input("Paste> "))


def streaming_step():
    """A thread speaks while the user types: its lines come above the prompt."""
    print("Output above the prompt: a thread prints a line every half second while you"
          " type; Enter submits.")
    stop = threading.Event()

    def speak():
        n = 0
        while not stop.wait(0.5):
            n += 1
            kp.input.print_above("[thread] line %d, printed above the prompt" % n)

    speaker = threading.Thread(target=speak, daemon=True)
    speaker.start()
    try:
        show("multiline_input", kp.input.multiline_input("Chat> "))
    finally:
        stop.set()
        speaker.join()


def tour(clipboard):
    print(kp.__doc__)
    print_keys()
    print("Ctrl+C at any prompt leaves the demo.\n")

    print(kp.input.get_help_multiline_input())
    print("Type, or paste several lines with your terminal's paste (Ctrl+Shift+V, a middle"
          " click, or prefix + ] in tmux): the lines arrive as text, Enter submits.")
    show("multiline_input", kp.input.multiline_input("Type or paste> "))

    clipboard_step(clipboard)

    print(kp.input.get_help_multiline_edit())
    show("multiline_edit", kp.input.multiline_edit(
        "Edit> ", "Change this text.\nCtrl+D submits, Ctrl+A cancels.", True, 0))

    options = ["yes", "no", "maybe"]
    print(kp.input.get_help_multiline_input_autoreturn())
    print("Options:", ", ".join(options), "- the prompt submits as soon as one is typed.")
    show("multiline_input_autoreturn",
         kp.input.multiline_input_autoreturn("Choose> ", options))

    streaming_step()

    print("Idle timeout: wait 3 seconds without typing.")
    show("multiline_input(timeout_ms=3000)",
         kp.input.multiline_input("Quick> ", timeout_ms=3000))
    print("That was the tour.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--debug", action="store_true",
                        help="show the clipboard calls' diagnostic lines")
    args = parser.parse_args()
    clipboard = Clipboard(args.debug)
    try:
        tour(clipboard)
    except KeyboardInterrupt:
        print("\nLeft the demo (Ctrl+C).")
        # A shell reads 128 + the signal's number as "ended by Ctrl+C".
        return 130
    finally:
        clipboard.give_back()
    return 0


if __name__ == "__main__":
    sys.exit(main())
