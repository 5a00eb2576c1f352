"""A prompt never breaks the process that embeds it: the interpreter's exit
with a prompt thread alive, a prompt started inside a prompt, every signal
that ends the process, and clipboard tools that never outlive a prompt or
the process. Each runs in a child Python on a real pseudo-terminal."""

import os
import signal
import subprocess
import sys
import termios
import time

import pytest

from pty_harness import CTRL_C, CTRL_V, ENTER, child_env, fresh_attributes

PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l"


def alive(pid):
    """True while pid runs; a zombie has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


def assert_terminal_given_back(session):
    assert termios.tcgetattr(session.slave) == fresh_attributes()
    output = bytes(session.raw_output)
    assert output.rfind(PASTE_OFF) > output.rfind(PASTE_ON), "bracketed paste left on"


def started(prompt, **kwargs):
    session = prompt("multiline_input", "> ", **kwargs)
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    return session


# --- the interpreter's exit while a prompt runs on another thread ---------------

# The prompt runs in a daemon thread; the main thread either returns or is
# interrupted in its join, and the interpreter shuts down with the prompt alive.
EXIT_WITH_PROMPT_THREAD = """
import os, signal, sys, threading, _kirv_prompt
worker = threading.Thread(target=_kirv_prompt.input.multiline_input, args=("> ",),
                          daemon=True)
worker.start()
if os.environ["HOW"] == "interrupted":
    worker.join()
else:
    signal.sigwait([signal.SIGUSR1])
"""


@pytest.mark.parametrize("how, sig, returncode", [
    ("interrupted", signal.SIGINT, -signal.SIGINT),
    ("returns", signal.SIGUSR1, 0),
], ids=["join-interrupted", "main-returns"])
def test_interpreter_exit_gives_the_terminal_back(prompt, how, sig, returncode):
    session = prompt("multiline_input", "> ", setup="os.environ['HOW'] = %r\n" % how
                     + "exec(%r)\nraise SystemExit(0)" % EXIT_WITH_PROMPT_THREAD)
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    os.kill(session.proc.pid, sig)
    session.wait_for(session.done, 5, "the interpreter's exit")
    session.keys("c", ENTER)  # a key after the exit finds no prompt to take the lock back
    session.pump(0.1)
    assert session.proc.returncode == returncode, session.child_stderr()
    assert "terminate called" not in session.child_stderr()
    assert_terminal_given_back(session)


# --- a prompt inside a prompt -----------------------------------------------------

NESTED_FROM_HANDLER = """
import signal
def on_usr1(signum, frame):
    try:
        func("inner> ")
    except RuntimeError as exc:
        report["nested"] = str(exc)
signal.signal(signal.SIGUSR1, on_usr1)
"""


@pytest.mark.parametrize("timeout_ms", [0, 3000])
def test_prompt_inside_a_prompt_raises_and_the_outer_goes_on(prompt, timeout_ms):
    session = started(prompt, setup=NESTED_FROM_HANDLER, timeout_ms=timeout_ms)
    os.kill(session.proc.pid, signal.SIGUSR1)
    session.pause(0.3)
    session.keys("c", ENTER)
    report = session.finish(timeout=10)
    assert report["nested"] == "a prompt is already running on this thread"
    assert report.result == "abc"
    report.assert_restored()


# --- every signal that ends the process --------------------------------------------

FAULTHANDLER = "import faulthandler\nfaulthandler.enable()\n"
DEFAULT_SIGINT = "import signal\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
ENDING = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPROF, signal.SIGVTALRM,
          signal.SIGXCPU, signal.SIGPWR, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE,
          signal.SIGILL, signal.SIGABRT, signal.SIGSYS, signal.SIGTRAP]


# Under AddressSanitizer (the sanitizer stage preloads it) the runtime's own
# handler takes these faults and reports them, which fails that stage.
SANITIZER_FAULTS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE}
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("sig, setup, host_line", [
    *[(sig, "", None) for sig in ENDING],
    (signal.SIGINT, DEFAULT_SIGINT, None),
    *[(sig, FAULTHANDLER, "Fatal Python error") for sig in
      (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT)],
], ids=lambda value: value.name if isinstance(value, signal.Signals) else
       {"": "", DEFAULT_SIGINT: "default", FAULTHANDLER: "faulthandler"}.get(value, ""))
def test_signal_that_ends_the_process_gives_the_terminal_back(prompt, sig, setup, host_line):
    if UNDER_ASAN and sig in SANITIZER_FAULTS:
        pytest.skip("AddressSanitizer's own handler takes %s here" % sig.name)
    session = started(prompt, setup=setup)
    os.kill(session.proc.pid, sig)
    session.wait_for(session.done, 10, "the child's death")
    session.pump(0.1)
    assert session.proc.returncode == -sig
    assert_terminal_given_back(session)
    assert session.lines[0] == "> ab"
    assert session.cursor == (1, 0), "the current line was not ended"
    if host_line:
        assert host_line in session.child_stderr(), "the host's handler did not run"


# --- tools never outlive the prompt or the process ------------------------------------

# A clipboard read that never ends by itself in time (bounded, as every
# stand-in is), noting its pid.
HANGING_XCLIP = """#!/bin/sh
PATH=/usr/bin:/bin
echo $$ >> "$PIDS"
exec sleep 20
"""


@pytest.fixture
def hanging_tool(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "xclip").write_text(HANGING_XCLIP)
    (folder / "xclip").chmod(0o755)
    pids = tmp_path / "pids"
    yield str(folder), pids
    for pid in tool_pids(pids):
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def tool_pids(path):
    return [int(line) for line in path.read_text().split()] if path.exists() else []


@pytest.mark.parametrize("prompts", [1, 30])
def test_fetch_of_an_ended_prompt_is_stopped(prompt, hanging_tool, prompts):
    folder, pids = hanging_tool
    # Each prompt gets Ctrl+V, waits until the tool runs, then gets Ctrl+C.
    setup = ("import time\nsingle = func\ndef func(*a, **k):\n"
             "    return [single(*a, **k) for _ in range(%d)]\n" % prompts)
    session = prompt("multiline_input", "> ", path_dirs=[folder], sigint_returns=True,
                     env={"DISPLAY": ":kirv-stand-in", "PIDS": str(pids)}, setup=setup)
    for count in range(1, prompts + 1):
        session.wait_for(lambda: session.raw_output.count(PASTE_ON) == count, 10,
                         "prompt %d in raw mode" % count)
        session.send(CTRL_V)
        session.wait_for(lambda: len(tool_pids(pids)) == count, 10, "tool %d running" % count)
        session.send(CTRL_C)
        session.wait_for(lambda: not alive(tool_pids(pids)[-1]), 1, "tool %d stopped" % count)
    report = session.finish()
    assert report.result == [""] * prompts
    assert not any(alive(pid) for pid in tool_pids(pids))


EXIT_WHILE_FETCHING = """
import os, threading, time, _kirv_prompt
threading.Thread(target=_kirv_prompt.clipboard.get_text, daemon=True).start()
while not os.path.exists(os.environ["PIDS"]):
    time.sleep(0.01)
"""


def test_tool_never_outlives_the_process(hanging_tool):
    folder, pids = hanging_tool
    env = child_env([folder], {"DISPLAY": ":kirv-stand-in", "PIDS": str(pids)})
    done = subprocess.run([sys.executable, "-c", EXIT_WHILE_FETCHING], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    deadline = time.monotonic() + 1
    while any(alive(pid) for pid in tool_pids(pids)) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert tool_pids(pids) and not any(alive(pid) for pid in tool_pids(pids))
