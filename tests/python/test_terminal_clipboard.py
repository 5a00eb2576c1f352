"""set_text with no tool that reaches a clipboard: the text goes to the
terminal's own clipboard, as a control sequence written to the controlling
terminal, which the tests give each child as a fresh pty (and, end to end,
as a real xterm or tmux)."""
import base64
import fcntl
import json
import os
import re
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import time

import pytest

from clipboard_servers import MissingProgram, require, stop, tmux_server, xvfb  # noqa: F401
from pty_harness import ENTER, read_available

TOOL_LIMIT = 5.0
NOT_FOREVER = TOOL_LIMIT + 3.0
CALL_TIMEOUT = 30
# The longest text sent: its base64 is 100,000 bytes, the most a sequence carries.
LARGEST = 75000

# Makes the pty on fd 0 the controlling terminal, then makes the calls (one
# after the other, or each on a thread of its own at once) and writes their
# results and times to a side file: the terminal gets only what set_text
# writes.
CHILD = textwrap.dedent("""
    import fcntl, json, sys, termios, threading, time
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    import _kirv_prompt
    with open(sys.argv[1]) as job_file:
        job = json.load(job_file)
    calls = job["calls"]
    results, durations = [None] * len(calls), [None] * len(calls)
    def call(i):
        text, kwargs = calls[i]
        text = bytes.fromhex(text["hex"]) if isinstance(text, dict) else text
        started = time.monotonic()
        results[i] = _kirv_prompt.clipboard.set_text(text, **kwargs)
        durations[i] = time.monotonic() - started
    if job["together"]:
        threads = [threading.Thread(target=call, args=(i,)) for i in range(len(calls))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    else:
        for i in range(len(calls)):
            call(i)
    sys.stderr.flush()
    with open(job["out"], "w") as out:
        json.dump({"results": results, "durations": durations}, out)
""")


def osc52(data):
    """What a terminal gets for data (bytes, already well-formed UTF-8)."""
    return b"\x1b]52;c;" + base64.b64encode(data) + b"\x1b\\"


def child_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("TMUX", "DISPLAY", "WAYLAND_DISPLAY", "STY", "PYTHONSTARTUP")}
    # No tool on PATH: the terminal is the only rung.
    env.update(PATH="/nonexistent", LC_ALL="C.UTF-8")
    env.update(extra or {})
    return env


def as_arg(text):
    return {"hex": text.hex()} if isinstance(text, bytes) else text


class TerminalChild:
    """A child making set_text calls on a fresh pty that is its controlling terminal."""

    def __init__(self, calls, env=None, stdout_path=None, stopped=False, together=False):
        """`stopped`: the terminal's output starts stopped, as after Ctrl+S;
        `together`: the calls run on threads of their own at once."""
        self.workdir = tempfile.mkdtemp(prefix="kirv-osc-")
        self.out_path = os.path.join(self.workdir, "out.json")
        self.err_path = os.path.join(self.workdir, "err")
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        if stopped:
            termios.tcflow(self.slave, termios.TCOOFF)
        job = {"calls": [[as_arg(text), kwargs] for text, kwargs in calls], "out": self.out_path,
               "together": together}
        job_path = os.path.join(self.workdir, "job.json")
        with open(job_path, "w") as job_file:
            json.dump(job, job_file)
        stdout = open(stdout_path, "wb") if stdout_path else None
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", CHILD, job_path],
                                         stdin=self.slave, stdout=stdout or self.slave,
                                         stderr=err, env=child_env(env),
                                         start_new_session=True)
        if stdout:
            stdout.close()
        self.output = bytearray()

    def drain(self):
        self.output += read_available(self.master)

    def finish(self, read=True):
        """Waits for the child (reading the terminal meanwhile unless read is
        False); returns its results, error output and the terminal's bytes."""
        deadline = time.monotonic() + CALL_TIMEOUT
        while self.proc.poll() is None:
            assert time.monotonic() < deadline, "the child did not end"
            if read:
                select.select([self.master], [], [], 0.05)
                self.drain()
            else:
                try:
                    self.proc.wait(0.05)
                except subprocess.TimeoutExpired:
                    pass
        assert self.proc.returncode == 0, self.stderr()
        self.drain()
        with open(self.out_path) as out:
            report = json.load(out)
        return report, self.stderr(), bytes(self.output)

    def stderr(self):
        with open(self.err_path) as err:
            return err.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.workdir, ignore_errors=True)


@pytest.fixture
def terminal_child():
    children = []

    def start(*args, **kwargs):
        children.append(TerminalChild(*args, **kwargs))
        return children[-1]

    yield start
    for child in children:
        child.close()


TOO_LONG = ("clipboard: set failed: the text is too long for the terminal's clipboard"
            " (over 100000 bytes of base64)\n")

SENT = [
    # (what, text given, bytes the terminal gets or None, error output)
    ("ascii", "hello", osc52(b"hello"), "clipboard: osc52\n"),
    ("multi-byte and a line break", "héllo ✓\n線", osc52("héllo ✓\n線".encode()),
     "clipboard: osc52\n"),
    ("invalid UTF-8 repaired", b"ok\xff\xe2\x82!\xed\xa0\x80",
     osc52(b"ok\xff\xe2\x82!\xed\xa0\x80".decode("utf-8", "replace").encode()),
     "clipboard: osc52\n"),
    ("the largest text sent", "x" * LARGEST, osc52(b"x" * LARGEST), "clipboard: osc52\n"),
    ("one byte more is not sent", "x" * (LARGEST + 1), None, TOO_LONG),
    ("a repair that grows past the limit", b"x" * (LARGEST - 1) + b"\xff", None, TOO_LONG),
]


@pytest.mark.parametrize("what,text,sent,err", SENT, ids=[case[0] for case in SENT])
def test_set_text_writes_the_sequence_to_the_terminal(terminal_child, what, text, sent, err):
    report, stderr, output = terminal_child([(text, {"debug": True})]).finish()
    assert report["results"] == [sent is not None]
    assert output == (sent or b"")
    assert stderr == err


def test_without_debug_only_the_sequence_is_written(terminal_child):
    # Without debug nothing is written but the sequence; warn_tty has no
    # tmux buffer to warn about.
    child = terminal_child([("a", {}), ("b", {"warn_tty": False}), ("x" * (LARGEST + 1), {})])
    report, stderr, output = child.finish()
    assert report["results"] == [True, True, False]
    assert output == osc52(b"a") + osc52(b"b")
    assert stderr == ""


def test_get_text_never_asks_the_terminal():
    code = ("import fcntl, termios, _kirv_prompt as k; fcntl.ioctl(0, termios.TIOCSCTTY, 0);"
            "print(repr(k.clipboard.get_text(debug=True)))")
    master, slave = os.openpty()
    try:
        done = subprocess.run([sys.executable, "-c", code], stdin=slave,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=child_env(), start_new_session=True, timeout=CALL_TIMEOUT)
        os.set_blocking(master, False)
        try:
            written = os.read(master, 65536)
        except BlockingIOError:
            written = b""
    finally:
        os.close(master)
        os.close(slave)
    assert (done.stdout, done.stderr, written) == ("''\n", "clipboard: get failed\n", b"")


def screen_pieces(wrapped):
    """The pieces of screen's passthrough, each ESC P ... ESC \\."""
    pieces = []
    while wrapped:
        assert wrapped.startswith(b"\x1bP")
        end = wrapped.index(b"\x1b\\") + 2
        pieces.append(wrapped[:end])
        wrapped = wrapped[end:]
    return pieces


@pytest.mark.parametrize("checks", [1, 300, 25000])
def test_inside_screen_the_sequence_is_wrapped_in_pieces(terminal_child, checks):
    text = "✓" * checks
    report, stderr, output = terminal_child([(text, {"debug": True})],
                                            env={"STY": "1234.pts-0.host"}).finish()
    assert report["results"] == [True]
    assert stderr == "clipboard: osc52\n"
    pieces = screen_pieces(output)
    assert all(len(piece) <= 768 for piece in pieces)
    # As few pieces as that allows: 764 bytes of the sequence in each.
    assert len(pieces) == -(-(len(base64.b64encode(text.encode())) + 8) // 764)
    # Inside, the sequence ends with BEL: an ESC \ would end screen's string.
    joined = b"".join(piece[2:-2] for piece in pieces)
    assert joined == b"\x1b]52;c;" + base64.b64encode(text.encode()) + b"\a"


def tools_folder(tmp_path, *tools):
    """A PATH folder holding only the named real tools."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for tool in tools:
        (folder / tool).symlink_to(programs(tool)[0])
    return str(folder)


def rung_env(tmp_path, request, tools, servers):
    """PATH with only the named tools, and the servers named: "x" a running
    X server, "gone" one that is not there, "tmux" a running tmux server,
    "tmux-named" TMUX set with no server behind it."""
    env = {"PATH": tools_folder(tmp_path, *tools)}
    if "x" in servers:
        env.update(request.getfixturevalue("xvfb"))
    if "gone" in servers:
        env["DISPLAY"] = ":kirv-none"
    if "tmux" in servers:
        env["TMUX"] = request.getfixturevalue("tmux_server")["TMUX"]
    if "tmux-named" in servers:
        env["TMUX"] = "/tmp/kirv-none,1,0"
    return env


NO_TOOL_SERVES = [
    ("display tools, no display named", ("xclip", "xsel", "wl-copy"), ()),
    ("TMUX set, tmux not on PATH", ("xclip",), ("tmux-named",)),
]


@pytest.mark.parametrize("what,tools,servers", NO_TOOL_SERVES,
                         ids=[case[0] for case in NO_TOOL_SERVES])
def test_the_terminal_serves_when_no_tool_can(terminal_child, tmp_path, request, what, tools,
                                              servers):
    report, stderr, output = terminal_child([("rung", {"debug": True})],
                                            env=rung_env(tmp_path, request, tools,
                                                         servers)).finish()
    assert report["results"] == [True]
    assert stderr == "clipboard: osc52\n"
    assert output == osc52(b"rung")


TOOL_SERVES = [
    # (what, tools on PATH, servers, result, error output)
    ("xclip with its display", ("xclip",), ("x",), True, "clipboard: xclip\n"),
    ("the tmux buffer", ("tmux",), ("tmux",), True, "clipboard: tmux load-buffer\n"),
    ("a failing tool is not followed", ("xclip",), ("gone",), False,
     "clipboard: set failed\n"),
]


@pytest.mark.parametrize("what,tools,servers,result,err", TOOL_SERVES,
                         ids=[case[0] for case in TOOL_SERVES])
def test_a_tool_that_can_serve_comes_first(terminal_child, tmp_path, request, what, tools,
                                           servers, result, err):
    report, stderr, output = terminal_child([("rung", {"warn_tty": False, "debug": True})],
                                            env=rung_env(tmp_path, request, tools,
                                                         servers)).finish()
    assert report["results"] == [result]
    assert stderr == err
    assert output == b""


def test_redirected_stdout_gets_nothing(terminal_child, tmp_path):
    stdout = tmp_path / "stdout"
    report, stderr, output = terminal_child([("to the terminal", {})],
                                            stdout_path=str(stdout)).finish()
    assert report["results"] == [True]
    assert output == osc52(b"to the terminal")
    assert stdout.read_bytes() == b""


def test_no_controlling_terminal_is_no_rung():
    # A pty on every standard stream, but not as the controlling terminal.
    code = "import _kirv_prompt as k; print(k.clipboard.set_text('x', debug=True))"
    master, slave = os.openpty()
    try:
        done = subprocess.run([sys.executable, "-c", code], stdin=slave, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=child_env(),
                              start_new_session=True, timeout=CALL_TIMEOUT)
    finally:
        os.close(master)
        os.close(slave)
    assert (done.stdout, done.stderr) == ("False\n", "clipboard: set failed\n")


STALLED = "clipboard: set failed: the terminal did not take the whole text within 5 s\n"

STALLS = [
    # (what, text, output stopped, the test reads the terminal)
    ("nobody reads, more than the buffers hold", "x" * LARGEST, False, False),
    ("output stopped as by Ctrl+S, a short text", "x", True, True),
]


@pytest.mark.parametrize("what,text,stopped,read", STALLS, ids=[case[0] for case in STALLS])
def test_terminal_that_stops_reading_bounds_the_write(terminal_child, what, text, stopped,
                                                      read):
    child = terminal_child([(text, {"debug": True}), ("after", {"debug": True})],
                           stopped=stopped)
    report, stderr, output = child.finish(read=read)
    # The second call waits its own bound, no longer.
    assert report["results"] == [False, False]
    assert stderr == STALLED * 2
    assert max(report["durations"]) < NOT_FOREVER
    assert osc52(b"after") not in output


def test_sequences_from_two_threads_never_mix(terminal_child):
    # Each is larger than the terminal's buffers, so it goes out in parts.
    texts = [b"a" * LARGEST, b"b" * LARGEST]
    report, stderr, output = terminal_child([(text, {}) for text in texts],
                                            together=True).finish()
    assert report["results"] == [True, True]
    assert output in (osc52(texts[0]) + osc52(texts[1]), osc52(texts[1]) + osc52(texts[0]))


# Run by the prompt's child before the prompt: its pty becomes the controlling
# terminal, and another thread copies once the prompt has put it in raw mode.
COPY_WHILE_PROMPTING = textwrap.dedent("""
    import fcntl, termios, threading, time
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    def copy():
        while termios.tcgetattr(0)[3] & termios.ICANON:
            time.sleep(0.005)
        copied = _kirv_prompt.clipboard.set_text("copied ✓", debug=True)
        with open(job["out"] + ".copied", "w") as done:
            done.write(json.dumps(copied))
    threading.Thread(target=copy, daemon=True).start()
""")


def test_set_text_while_a_prompt_runs(prompt):
    session = prompt("multiline_input", "> ", setup=COPY_WHILE_PROMPTING)
    session.wait_ready()
    session.keys("ab")
    copied = session.out_path + ".copied"
    session.wait_for(lambda: os.path.exists(copied), what="the copy")
    session.keys("cd", ENTER)
    report = session.finish()
    assert report.result == "abcd"
    with open(copied) as done:
        assert json.load(done) is True
    # The sequence arrived whole, and the screen shows the prompt unbroken.
    assert bytes(session.raw_output).count(osc52("copied ✓".encode())) == 1
    assert session.lines[0] == "> abcd"
    assert "clipboard: osc52\n" in session.child_stderr()


# ---- end to end, in real terminals ----

# A program that copies with no tool on PATH, then leaves its result.
COPIER = textwrap.dedent("""
    import json, os, sys
    import _kirv_prompt
    copied = _kirv_prompt.clipboard.set_text(sys.argv[2], debug=True)
    with open(sys.argv[1] + ".part", "w") as out:
        json.dump(copied, out)
    os.rename(sys.argv[1] + ".part", sys.argv[1])
""")

# Long enough for screen to take several pieces.
COPIED = "over SSH ✓ héllo\n" * 150


def copier_command(tmp_path):
    """The copier's command line, and the file its result lands in."""
    script = tmp_path / "copier.py"
    script.write_text(COPIER)
    result = tmp_path / "copied.json"
    return ["/usr/bin/env", "PATH=/nonexistent", "LC_ALL=C.UTF-8", sys.executable,
            str(script), str(result), COPIED], result


def wait_until(predicate, what, timeout=CALL_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def output_of(argv, env=None):
    """What a reading tool prints, or "" when it fails."""
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=CALL_TIMEOUT)
    return done.stdout.decode() if done.returncode == 0 else ""


def programs(*names):
    try:
        return [require(name) for name in names]
    except MissingProgram as missing:
        pytest.skip(str(missing))


# OSC 52 allowed in xterm: window operations on, and SetSelection not among
# the disallowed ones (by default xterm refuses it). The window stays after
# the copier ends, and with it xterm's hold on the selection.
XTERM_ALLOWED = ["-u8", "-hold", "-xrm", "XTerm*allowWindowOps: true",
                 "-xrm", "XTerm*disallowedWindowOps: 20,21,SetXprop", "-e"]

# Each terminal: the programs it needs (the first one is started), its
# arguments before the copier's command line, and its environment.
TERMINALS = {
    "xterm": (["xterm"], XTERM_ALLOWED, {}),
    # kitty takes it as it comes; it draws with OpenGL, in software here.
    "kitty": (["kitty"], ["--config", "NONE", "-o", "linux_display_server=x11", "--hold"],
              {"LIBGL_ALWAYS_SOFTWARE": "1"}),
    # GNU screen inside xterm hands its pieces on: xterm gets one sequence.
    "screen in xterm": (["xterm", "screen"], XTERM_ALLOWED + ["screen", "-c", "/dev/null"], {}),
}


@pytest.mark.parametrize("name", sorted(TERMINALS))
def test_terminal_puts_the_text_on_the_x_clipboard(tmp_path, xvfb, name):
    needed, arguments, extra = TERMINALS[name]
    terminal_program, xclip = programs(needed[0], "xclip", *needed[1:])[:2]
    command, result = copier_command(tmp_path)
    sockets = tmp_path / "screen"
    sockets.mkdir(mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C.UTF-8",
           "SCREENDIR": str(sockets), **extra, **xvfb}
    terminal = subprocess.Popen([terminal_program] + arguments + command, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: result.exists() or terminal.poll() is not None, "the copier")
        assert json.loads(result.read_text()) is True
        clipboard = [xclip, "-o", "-selection", "clipboard"]
        wait_until(lambda: output_of(clipboard, env) == COPIED, "the text on the X clipboard")
    finally:
        stop(terminal)


def test_tmux_with_set_clipboard_keeps_the_text_as_a_buffer(tmp_path, tmux_server):
    command, result = copier_command(tmp_path)
    tmux = [require("tmux"), "-S", tmux_server["socket"]]
    subprocess.run(tmux + ["set-option", "-s", "set-clipboard", "on"], check=True,
                   timeout=CALL_TIMEOUT)
    # tmux is not on the copier's PATH, so the tmux rung cannot serve it:
    # the sequence goes to the pane, and tmux takes it.
    subprocess.run(tmux + ["new-window", "-d", " ".join(shlex.quote(a) for a in command)],
                   check=True, timeout=CALL_TIMEOUT)
    wait_until(result.exists, "the copier")
    assert json.loads(result.read_text()) is True
    wait_until(lambda: output_of(tmux + ["show-buffer"]) == COPIED, "the tmux buffer")


# Copies a text long enough to take the pty's buffers several times over,
# once the test says so, while the user types.
LONG_COPY_WHILE_PROMPTING = textwrap.dedent("""
    import fcntl, termios, threading, time
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    def copy():
        while not os.path.exists(job["out"] + ".go"):
            time.sleep(0.005)
        copied = _kirv_prompt.clipboard.set_text("k" * 70000, debug=True)
        with open(job["out"] + ".copied", "w") as done:
            done.write(json.dumps(copied))
    threading.Thread(target=copy, daemon=True).start()
""")


def readable_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0]


# A terminal that is slow to read while keys come: the copy waits for room in
# pieces, and the prompt has frames to draw meanwhile. None may land inside it.
def test_a_long_copy_on_a_slow_terminal_goes_out_whole_between_frames(prompt):
    session = prompt("multiline_input", "> ", setup=LONG_COPY_WHILE_PROMPTING)
    session.wait_ready()
    session.keys("ab")
    session.wait_lines(["> ab"])
    open(session.out_path + ".go", "w").close()
    # Nobody reads: the copy fills the pty and waits for room.
    deadline = time.monotonic() + CALL_TIMEOUT
    while readable_bytes(session.master) < 4000:
        assert time.monotonic() < deadline, "the copy never started"
        time.sleep(0.005)
    for key in b"cde":
        os.write(session.in_master, bytes([key]))
    copied = session.out_path + ".copied"
    session.wait_for(lambda: os.path.exists(copied), what="the copy")
    session.keys(ENTER)
    assert session.finish().result == "abcde"
    with open(copied) as done:
        assert json.load(done) is True
    output = bytes(session.raw_output)
    sequence = osc52(b"k" * 70000)
    assert output.count(sequence) == 1
    # Right after a frame, whose last act puts the cursor to its column (the
    # first frame may be followed by the prompt's question to the terminal).
    before = output[:output.index(sequence)]
    assert re.search(rb"\x1b\[\d+G(?:\x1b\[\?u\x1b\[c)?\Z", before), before[-40:]
    assert session.lines[0] == "> abcde"
