"""Write a note, look it over, and put it on the clipboard: every function of
_kirv_prompt in one small typed program (it passes mypy --strict)."""
import sys
from typing import Optional

import _kirv_prompt as kp


def ask_note() -> str:
    print(kp.input.get_help_multiline_input())
    return kp.input.multiline_input("note> ", timeout_ms=120_000)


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
    note = ask_note()
    if note == kp.input.get_timeout_sentinel():
        print("No note: the prompt was idle too long.")
        return 1
    reviewed = review(note)
    if reviewed is None:
        print("Editing abandoned.")
        return 1
    if confirm("Copy it to the clipboard? y/n> "):
        copied = kp.clipboard.set_text(reviewed, debug=True)
        print("Copied." if copied else "No clipboard tool took the text.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
