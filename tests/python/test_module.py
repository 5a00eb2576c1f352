"""The module as Python sees it: import, version refusal, names, signatures, doc strings."""

import errno
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import _kirv_prompt
from pty_harness import run_without_tty

HELP_FIRST_LINE = ("Ctrl+V or /clip: paste | Ctrl+N: newline | "
                   "Ctrl+W/U/K: delete word/to-start/to-end\n")
TIMEOUT_DOC = "timeout_ms: if > 0, returns get_timeout_sentinel() after this many ms of idle.\n"
HISTORY_DOC = ("history: a History whose entries Up, Down and Ctrl+R bring back; the submitted "
               "text is appended to it.\n")

# (function, rendered signature, doc string)
SIGNATURES = [
    (_kirv_prompt.input.multiline_input,
     "multiline_input(prompt: str, timeout_ms: int = 0, *, history: History | None = None)"
     " -> str",
     "Get multiline input from user with the given prompt.\n" + TIMEOUT_DOC + HISTORY_DOC
     + "Ctrl+C raises KeyboardInterrupt."),
    (_kirv_prompt.input.multiline_edit,
     "multiline_edit(prompt: str, initial: str, enter_newline: bool = True, "
     "timeout_ms: int = 0, *, history: History | None = None) -> str | None",
     "Edit existing text with multiline input.\n"
     "Ctrl+A returns get_editing_aborted_sentinel() to abort editing.\n" + TIMEOUT_DOC
     + HISTORY_DOC + "Ctrl+C raises KeyboardInterrupt."),
    (_kirv_prompt.input.multiline_input_autoreturn,
     "multiline_input_autoreturn(prompt: str, options: list[str], timeout_ms: int = 0, *, "
     "history: History | None = None) -> str",
     "Get multiline input with auto-return on matching options.\n" + TIMEOUT_DOC
     + HISTORY_DOC + "Ctrl+C raises KeyboardInterrupt."),
    (_kirv_prompt.input.get_timeout_sentinel, "get_timeout_sentinel() -> str",
     'Returns the sentinel string used to indicate an input timeout ("KIRV_TIMEOUT_ERROR").'),
    (_kirv_prompt.input.get_editing_aborted_sentinel, "get_editing_aborted_sentinel() -> str",
     "Returns the sentinel string used to indicate editing was aborted with Ctrl+A "
     '("EDITING_ABORTED").'),
    (_kirv_prompt.input.get_help_multiline_input, "get_help_multiline_input() -> str",
     "Returns help text for multiline_input mode."),
    (_kirv_prompt.input.get_help_multiline_edit, "get_help_multiline_edit() -> str",
     "Returns help text for multiline_edit mode."),
    (_kirv_prompt.input.get_help_multiline_input_autoreturn,
     "get_help_multiline_input_autoreturn() -> str",
     "Returns help text for multiline_input_autoreturn mode."),
    (_kirv_prompt.input.print_above, "print_above(text: str) -> None",
     "Print text as whole lines above the running prompt, from any thread.\n"
     "The prompt is drawn again below the text at once; a final line feed is added\n"
     "when the text has none. With no prompt running, writes to standard output.\n"
     "Returns once the text has been written; sys.stdout is flushed first."),
    (_kirv_prompt.input.History.append, "append(self: _kirv_prompt.input.History, text: str)"
     " -> None",
     "Add a text as the newest entry; an empty one, or one equal to the newest, is not added."),
    (_kirv_prompt.input.History.entries,
     "entries(self: _kirv_prompt.input.History) -> list[str]",
     "The entries, oldest first, with those other processes appended."),
    (_kirv_prompt.clipboard.set_text,
     "set_text(text: str, warn_tty: bool = True, debug: bool = False) -> bool",
     "Set text to system clipboard"),
    (_kirv_prompt.clipboard.get_text, "get_text(warn_tty: bool = True, debug: bool = False) -> str",
     "Get text from system clipboard"),
]


def test_imports_into_python_39():
    assert sys.version_info[:2] == (3, 9)
    assert _kirv_prompt.__doc__ == (
        "KIRV Prompt - Input and Clipboard Python Bindings (Native Extension)")
    assert _kirv_prompt.input.__doc__ == "Multiline input operations"
    assert _kirv_prompt.clipboard.__doc__ == "Clipboard operations"


def test_submodules_are_registered_under_dotted_names():
    for name in ("input", "clipboard"):
        sub = getattr(_kirv_prompt, name)
        assert sys.modules["_kirv_prompt." + name] is sub
        assert sub.__file__ == _kirv_prompt.__file__
    public = {n for n in dir(_kirv_prompt) if not n.startswith("_")}
    assert public == {"input", "clipboard"}


@pytest.mark.parametrize("func, signature, doc", SIGNATURES,
                         ids=[s.split("(")[0] for _, s, _ in SIGNATURES])
def test_signature_and_doc(func, signature, doc):
    assert func.__doc__.rstrip("\n") == signature + "\n\n" + doc


def test_constant_getters():
    inp = _kirv_prompt.input
    assert inp.get_timeout_sentinel() == "KIRV_TIMEOUT_ERROR"
    assert inp.get_editing_aborted_sentinel() == "EDITING_ABORTED"
    assert inp.get_help_multiline_input() == (
        HELP_FIRST_LINE + "Ctrl+Up/Down: buffer start/end | Enter or Ctrl+D: submit")
    assert inp.get_help_multiline_edit() == (
        HELP_FIRST_LINE + "Ctrl+Up/Down: buffer start/end | Ctrl+A: cancel | Ctrl+D: submit")
    assert inp.get_help_multiline_input_autoreturn() == (
        HELP_FIRST_LINE
        + "Ctrl+Up/Down: buffer start/end | Enter or Ctrl+D: submit (auto-submits on match)")
    # every call hands out a fresh str
    assert inp.get_timeout_sentinel() is not inp.get_timeout_sentinel()


NOT_A_TTY = "stdin is not a TTY: " + os.strerror(errno.ENOTTY)

# Argument conversion happens before the terminal is looked at: with stdin not a
# terminal, a bad argument gives TypeError (a str that is not valid Unicode the
# UnicodeEncodeError encoding it raises), a good one reaches the TTY check.
ARGUMENTS = [
    ("multiline_input('> ', timeout_ms=2**31)", "TypeError"),
    ("multiline_input('> ', -2**31 - 1)", "TypeError"),
    ("multiline_input('> ', timeout_ms=1.5)", "TypeError"),
    ("multiline_input('> ', 2**31 - 1)", "RuntimeError"),
    ("multiline_input('> ', -2**31)", "RuntimeError"),
    ("multiline_input('> ')", "RuntimeError"),
    ("multiline_input(prompt='> ', timeout_ms=5)", "RuntimeError"),
    ("multiline_input_autoreturn('> ', 'yes')", "TypeError"),
    ("multiline_input_autoreturn('> ', b'yes')", "TypeError"),
    ("multiline_input_autoreturn('> ', ['yes', 1])", "TypeError"),
    ("multiline_input_autoreturn('> ', ('yes', 'no'))", "RuntimeError"),
    ("multiline_edit('> ', b'bytes are fine')", "RuntimeError"),
    ("multiline_edit('> ', 'x', None, 0)", "RuntimeError"),
    ("multiline_edit(initial='x', prompt='> ', enter_newline=False, timeout_ms=1)",
     "RuntimeError"),
    ("multiline_edit('> ')", "TypeError"),
    ("multiline_input('> ', 0, History())", "TypeError"),
    ("multiline_input('> ', history='h')", "TypeError"),
    ("multiline_input('> ', history=History())", "RuntimeError"),
    ("multiline_edit('> ', 'x', history=None)", "RuntimeError"),
    ("multiline_input_autoreturn('> ', ['y'], 5, history=History())", "RuntimeError"),
    ("multiline_input('\\udcff> ')", "UnicodeEncodeError"),
    ("multiline_input(prompt='> \\ud800', timeout_ms=5)", "UnicodeEncodeError"),
    ("multiline_edit('> ', 'a\\udcff')", "UnicodeEncodeError"),
    ("multiline_edit('\\udcff', 'a', True)", "UnicodeEncodeError"),
    ("multiline_input_autoreturn('\\udcff', ['y'])", "UnicodeEncodeError"),
    ("multiline_input_autoreturn('> ', ['yes', 'n\\udcff'])", "UnicodeEncodeError"),
    ("multiline_input_autoreturn('> ', ('\\udcff',))", "UnicodeEncodeError"),
    ("set_text('a\\udcffb')", "UnicodeEncodeError"),
    ("print_above('a\\udcffb')", "UnicodeEncodeError"),
    ("Printer().write('a\\udcffb')", "UnicodeEncodeError"),
    ("History().append('a\\udcffb')", "UnicodeEncodeError"),
]


@pytest.mark.parametrize("call, expected", ARGUMENTS)
def test_argument_conversion_before_terminal(call, expected):
    code = ("import json\n"
            "from _kirv_prompt.input import *\n"
            "from _kirv_prompt.clipboard import set_text\n"
            "try:\n"
            "    %s\n"
            "    print(json.dumps(['returned', '']))\n"
            "except Exception as e:\n"
            "    print(json.dumps([type(e).__name__, str(e)]))\n" % call)
    proc = run_without_tty(code)
    kind, message = json.loads(proc.stdout)
    assert kind == expected, message
    if kind == "TypeError":
        assert "incompatible function arguments" in message
    elif kind == "UnicodeEncodeError":
        assert "codec can't encode character" in message and "surrogates not allowed" in message
    else:
        assert message == NOT_A_TTY


# From 3.13 on the loader already rejects the file for a private symbol that
# is gone, before the version check runs, so only these can show the refusal.
NEWER_MINORS = (10, 11, 12)


def newer_python():
    """A CPython 3.10 to 3.12 on PATH or under pyenv's folder, and its environment; or None."""
    env = {k: v for k, v in os.environ.items() if k != "PYENV_VERSION"}
    versions = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"),
                            "versions")
    for minor in NEWER_MINORS:
        name = "python3.%d" % minor
        installed = sorted(glob.glob(os.path.join(versions, "3.%d.*" % minor, "bin", name)))
        for path in filter(None, [shutil.which(name)] + installed[::-1]):
            # A pyenv shim answers only when its version is selected.
            probe = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2])"],
                                   env=env, capture_output=True, text=True, timeout=60)
            if probe.stdout.strip() == str((3, minor)):
                return path, env
    return None


def test_refuses_other_python_version(tmp_path):
    found = newer_python()
    if found is None:
        pytest.skip("no CPython 3.10, 3.11 or 3.12 on PATH or under pyenv")
    python, env = found
    shutil.copy(_kirv_prompt.__file__, tmp_path / "_kirv_prompt.so")
    code = ("import json, sys\n"
            "sys.path.insert(0, %r)\n"
            "try:\n"
            "    import _kirv_prompt\n"
            "    print(json.dumps(['imported', sys.version]))\n"
            "except ImportError as e:\n"
            "    print(json.dumps([str(e), sys.version]))\n" % str(tmp_path))
    proc = subprocess.run([python, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    message, version = json.loads(proc.stdout)
    assert message == ("Python version mismatch: module was compiled for Python 3.9, but the "
                       "interpreter version is incompatible: %s." % version)
