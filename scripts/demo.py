"""A live tour of _kirv_prompt: the three prompts, the terminal's paste and the clipboard."""
import os
import shutil

import _kirv_prompt as kp

LONG_TEXT = "\n".join(
    "Line %d of a long copied text: pastes over 120 bytes fold into one label." % n
    for n in range(1, 9))


def show(label, value):
    print(f"{label} returned {value!r}\n")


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


def main():
    print(kp.__doc__)
    print("Ctrl+C at any prompt leaves the demo.\n")

    print(kp.input.get_help_multiline_input())
    print("Type, or paste several lines with your terminal's paste (Ctrl+Shift+V, a middle"
          " click, or prefix + ] in tmux): the lines arrive as text, Enter submits.")
    show("multiline_input", kp.input.multiline_input("Type or paste> "))

    obstacle = clipboard_obstacle()
    if obstacle:
        print("Clipboard: unreachable:", obstacle + ".")
        print("Paste a long text with your terminal instead: over 120 bytes it folds into a"
              " label.")
    else:
        copied = kp.clipboard.set_text(LONG_TEXT, debug=True)
        print("Copied a long text to the clipboard:", "yes" if copied else "no (see above)")
        print("Press Ctrl+V (or type /clip): the long paste collapses into its label.")
    show("multiline_input", kp.input.multiline_input("Paste> "))

    print(kp.input.get_help_multiline_edit())
    show("multiline_edit", kp.input.multiline_edit(
        "Edit> ", "Change this text.\nCtrl+D submits, Ctrl+A cancels.", True, 0))

    options = ["yes", "no", "maybe"]
    print(kp.input.get_help_multiline_input_autoreturn())
    print("Options:", ", ".join(options), "- the prompt submits as soon as one is typed.")
    show("multiline_input_autoreturn",
         kp.input.multiline_input_autoreturn("Choose> ", options))

    print("Idle timeout: wait 3 seconds without typing.")
    show("multiline_input(timeout_ms=3000)",
         kp.input.multiline_input("Quick> ", timeout_ms=3000))
    print("That was the tour.")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("\nLeft the demo (Ctrl+C).")
