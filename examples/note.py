"""Write a note, look it over, and put it on the clipboard: every function of
_kirv_prompt in one small typed program (it passes mypy --strict)."""
import contextlib
import os
import sys
import threading
from typing import Optional

import _kirv_prompt as kp


def open_history() -> kp.input.History:
    """Earlier notes, kept in NOTE_HISTORY's file when it names one."""
    path = os.environ.get("NOTE_HISTORY")
    try:
        return kp.input.History(path, max_entries=500)
    except OSError as error:
        print(f"No history file: {error}")
        return kp.input.History()


def ask_note(history: kp.input.History) -> str:
    print(kp.input.get_help_multiline_input())
    print(f"Up and Ctrl+R bring back the {len(history)} notes before.")
    # A reminder that comes while the user types, above the prompt.
    reminder = threading.Timer(60, lambda: kp.input.print_above("One minute left for this note."))
    reminder.start()
    try:
        return kp.input.multiline_input("note> ", timeout_ms=120_000, history=history)
    finally:
        reminder.cancel()


def review(note: str) -> Optional[str]:
    print(kp.input.get_help_multiline_edit())
    edited = kp.input.multiline_edit("edit> ", note, enter_newline=True)
    if edited is None or edited == kp.input.get_editing_aborted_sentinel():
        return None
    return edited


def confirm(question: str) -> bool:
    print(kp.input.get_help_multiline_input_autoreturn())
    return kp.input.multiline_input_autoreturn(question, ["y", "n"]) == "y"


def main() -> int:
    previous = kp.clipboard.get_text(warn_tty=True, debug=False)
    if previous:
        print(f"The clipboard holds {len(previous)} characters; Ctrl+V pastes them.")
    history = open_history()
    note = ask_note(history)
    if note == kp.input.get_timeout_sentinel():
        print("No note: the prompt was idle too long.")
        return 1
    reviewed = review(note)
    if reviewed is None:
        print("Editing abandoned.")
        return 1
    if reviewed != note:
        history.append(reviewed)
    newest: list[str] = history.entries()[-1:]
    print(f"Newest note in the history: {newest!r}")
    if confirm("Copy it to the clipboard? y/n> "):
        copied = kp.clipboard.set_text(reviewed, debug=True)
        # Prints that would go above a prompt, had one been running.
        with contextlib.redirect_stdout(kp.input.Printer()):
            print("Copied." if copied else "No clipboard tool took the text.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
