"""The clipboard functions against the real tools and servers, and against
stand-in tools for what no real tool shows (a status, a signal, a hang).

The tool choice is made once per process, so every case runs the module in a
fresh interpreter with its own PATH and environment.
"""
import contextlib
import errno
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from clipboard_servers import sway, tmux_server, xvfb  # noqa: F401 (fixtures)

CALL_TIMEOUT = 30
# The runner's bound on one tool run, and room for the host around it.
TOOL_LIMIT = 5.0
NOT_FOREVER = TOOL_LIMIT + 3.0

RUNNER = textwrap.dedent("""
    import json, sys
    import _kirv_prompt
    with open(sys.argv[1]) as calls_file:
        calls = json.load(calls_file)
    results = []
    for name, args, kwargs in calls:
        started = time.monotonic()
        func = getattr(_kirv_prompt.clipboard, name)
        if args and isinstance(args[0], dict):
            args = [bytes(args[0]["bytes"])] + args[1:]
        try:
            result = func(*args, **kwargs)
        except Exception as exc:
            result = {"exception": type(exc).__name__}
        results.append(result)
        durations.append(time.monotonic() - started)
    sys.stdout.write(json.dumps(results))
    sys.stderr.write("durations %s\\n" % json.dumps(durations))
""")


def run_calls(calls, env, cwd=None, prelude="", durations=None):
    """Runs clipboard calls in one new interpreter, after the Python prelude;
    returns results and stderr, and fills durations with each call's time."""
    code = "import json, sys, time\ndurations = []\n" + prelude + "\n" + RUNNER
    with tempfile.NamedTemporaryFile("w", suffix=".json") as calls_file:
        json.dump(calls, calls_file)
        calls_file.flush()
        # A session of its own has no controlling terminal, so set_text with
        # no tool has no terminal's clipboard to fall back on.
        done = subprocess.run([sys.executable, "-c", code, calls_file.name], env=env,
                              cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CALL_TIMEOUT, start_new_session=True)
    assert done.returncode == 0, done.stderr
    err, _, timing = done.stderr.decode().rpartition("durations ")
    if durations is not None:
        durations.extend(json.loads(timing))
    return json.loads(done.stdout), err


def set_call(text, *args, **kwargs):
    return ["set_text", [text] + list(args), kwargs]


def get_call(*args, **kwargs):
    return ["get_text", list(args), kwargs]


def bin_with(tmp_path, *tools):
    """A PATH folder holding only the named real tools."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    for tool in tools:
        real = shutil.which(tool)
        if real is None:
            pytest.skip("%s is not installed" % tool)
        (folder / tool).symlink_to(real)
    return str(folder)


# Stand-ins reach no server, but a display tool is only chosen when its
# server is named.
DISPLAYS = {"DISPLAY": ":kirv-stand-in", "WAYLAND_DISPLAY": "kirv-stand-in"}


def tool_env(path, **extra):
    env = {"PATH": path, "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def run_tool(argv, env, text=None):
    """Runs a real tool directly, the way a user would from a shell."""
    full = dict(os.environ, **env)
    if text is None:
        return subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=CALL_TIMEOUT)
    # A writing tool stays in the background: give it no pipe to hold open.
    return subprocess.run(argv, env=full, input=text.encode(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=CALL_TIMEOUT)


# ---- real tools against real servers ----

X_TOOLS = {
    "xclip": (["xclip", "-selection", "clipboard"], ["xclip", "-selection", "clipboard", "-o"]),
    "xsel": (["xsel", "--clipboard", "--input"], ["xsel", "--clipboard", "--output"]),
}


@pytest.mark.parametrize("tool", sorted(X_TOOLS))
def test_x11_clipboard_round_trip(tmp_path, xvfb, tool):
    other = "xsel" if tool == "xclip" else "xclip"
    write_other, read_other = X_TOOLS[other]
    env = tool_env(bin_with(tmp_path, tool), **xvfb)
    results, err = run_calls([get_call(debug=True), set_call("héllo ✓\nline two", debug=True),
                              get_call(debug=True)], env)
    assert results == ["", True, "héllo ✓\nline two"], err
    assert err == "clipboard: get failed\nclipboard: %s\nclipboard: %s\n" % (tool, tool)
    # The text is on the real clipboard, as another tool sees it.
    assert run_tool(read_other, xvfb).stdout.decode() == "héllo ✓\nline two"
    # And text another tool put there comes back with one final line feed less.
    assert run_tool(write_other, xvfb, text="a\r\nb\n\n").returncode == 0
    results, err = run_calls([get_call(), get_call(False, True)], env)
    assert results == ["a\r\nb\n", "a\r\nb\n"]
    assert err == "clipboard: %s\n" % tool


# The tools hand the selection to a background owner after they return: a
# set returns only once a read sees the new text, round trip after round
# trip, on a busy machine too.
@pytest.mark.parametrize("tool", sorted(X_TOOLS))
def test_x11_set_is_readable_as_soon_as_it_returns(tmp_path, xvfb, tool):
    env = tool_env(bin_with(tmp_path, tool), **xvfb)
    texts = ["round %d" % i for i in range(60)]
    calls = [call for text in texts for call in (set_call(text), get_call())]
    results, _ = run_calls(calls, env)
    assert results == [result for text in texts for result in (True, text)]


def test_x11_tool_without_a_server_fails(tmp_path):
    env = tool_env(bin_with(tmp_path, "xclip"), DISPLAY=":kirv-none")
    results, err = run_calls([set_call("x", debug=True), get_call(debug=True)], env)
    assert results == [False, ""]
    assert err == "clipboard: set failed\nclipboard: get failed\n"


def test_tmux_buffer_inside_tmux(tmp_path, tmux_server):
    env = tool_env(bin_with(tmp_path, "tmux"), TMUX=tmux_server["TMUX"])
    results, err = run_calls([set_call("from kirv\n")], env)
    assert results == [True]
    assert err == "clipboard: set via tmux buffer\n"
    shown = run_tool(["tmux", "-S", tmux_server["socket"], "show-buffer"], {})
    assert shown.stdout.decode() == "from kirv\n"
    results, err = run_calls([get_call(), get_call(False), set_call("two", False),
                              get_call(True, True), set_call("x", debug=True)], env)
    assert results == ["from kirv", "from kirv", True, "two", True]
    assert err == ("clipboard: read via tmux buffer\n"
                   "clipboard: tmux show-buffer\nclipboard: read via tmux buffer\n"
                   "clipboard: tmux load-buffer\nclipboard: set via tmux buffer\n")


def test_system_tool_preferred_inside_tmux(tmp_path, tmux_server, xvfb):
    env = tool_env(bin_with(tmp_path, "xsel", "tmux"), TMUX=tmux_server["TMUX"], **xvfb)
    results, err = run_calls([set_call("x11", debug=True), get_call()], env)
    assert results == [True, "x11"]
    assert err == "clipboard: xsel\n"


def test_wayland_clipboard_round_trip(tmp_path, sway):
    # wl-copy and wl-paste run cat and rm themselves.
    env = tool_env(bin_with(tmp_path, "wl-copy", "wl-paste", "cat", "rm"), **sway)
    results, err = run_calls([set_call("wayland ✓", debug=True), get_call(debug=True)], env)
    assert results == [True, "wayland ✓"]
    assert err == "clipboard: wl-copy\nclipboard: wl-paste\n"
    assert run_tool(["wl-paste", "--no-newline"], sway).stdout.decode() == "wayland ✓"
    assert run_tool(["wl-copy"], sway, text="typed\r\n").returncode == 0
    # wl-paste ends every text with a line feed of its own; that one goes.
    assert run_calls([get_call()], env)[0] == ["typed\r\n"]


WL_AND_X = ("wl-copy", "wl-paste", "xclip", "cat", "rm")


def test_x_server_alone_writes_through_xclip_with_wl_clipboard_installed(tmp_path, xvfb):
    env = tool_env(bin_with(tmp_path, *WL_AND_X), **xvfb)
    results, err = run_calls([set_call("to X", debug=True), get_call(debug=True)], env)
    assert results == [True, "to X"]
    assert err == "clipboard: xclip\nclipboard: xclip\n"
    assert run_tool(["xsel", "--clipboard", "--output"], xvfb).stdout.decode() == "to X"


def test_wayland_preferred_when_both_servers_are_named(tmp_path, xvfb, sway):
    env = tool_env(bin_with(tmp_path, *WL_AND_X), **xvfb, **sway)
    results, err = run_calls([set_call("to wayland", debug=True), get_call()], env)
    assert results == [True, "to wayland"]
    assert err == "clipboard: wl-copy\n"
    assert run_tool(["wl-paste", "--no-newline"], sway).stdout.decode() == "to wayland"


def test_wayland_alone_leaves_xclip_out(tmp_path, sway, tmux_server):
    env = tool_env(bin_with(tmp_path, "xclip", "tmux"), TMUX=tmux_server["TMUX"], **sway)
    results, err = run_calls([set_call("buffer", False, True), get_call(False, True)], env)
    assert results == [True, "buffer"]
    assert err == "clipboard: tmux load-buffer\nclipboard: tmux show-buffer\n"


def test_tmux_without_a_display_reaches_the_tmux_buffer(tmp_path, tmux_server):
    env = tool_env(bin_with(tmp_path, "tmux", *WL_AND_X), TMUX=tmux_server["TMUX"])
    results, err = run_calls([set_call("in tmux", debug=True), get_call()], env)
    assert results == [True, "in tmux"]
    assert err == ("clipboard: tmux load-buffer\nclipboard: set via tmux buffer\n"
                   "clipboard: read via tmux buffer\n")
    shown = run_tool(["tmux", "-S", tmux_server["socket"], "show-buffer"], {})
    assert shown.stdout.decode() == "in tmux"


def test_wayland_write_side_without_compositor(tmp_path):
    # No display is named, so neither wl-copy nor xclip is tried.
    env = tool_env(bin_with(tmp_path, "wl-copy", "xclip"), XDG_RUNTIME_DIR=str(tmp_path))
    results, err = run_calls([set_call("x", debug=True)], env)
    assert results == [False]
    assert err == "clipboard: set failed\n"


# ---- stand-in tools ----

# Stand-ins set their own PATH: the one they are found on holds only them.
RECORDER = """#!/bin/sh
PATH=/usr/bin:/bin
echo "${0##*/} $*" >> "$KIRV_LOG"
case "${0##*/} $*" in
  xsel*--output|xclip*" -o")
    if [ -f "$KIRV_LOG.in" ]; then cat "$KIRV_LOG.in"; else printf 'from %s\\n' "${0##*/}"; fi ;;
  *" -o"|*--output|*show-buffer|wl-paste*|*-get*|pbpaste*) printf 'from %s\\n' "${0##*/}" ;;
  *) cat > "$KIRV_LOG.in" ;;
esac
"""


def stand_ins(folder, tools, body=RECORDER):
    folder.mkdir(exist_ok=True)
    for tool in tools:
        script = folder / tool
        script.write_text(body)
        script.chmod(0o755)
    return str(folder)


def recorded(tmp_path):
    log = tmp_path / "log"
    return log.read_text().splitlines() if log.exists() else []


LADDER = [
    # (what, tools on PATH, extra environment, write line, read line, command lines)
    ("wayland", ["wl-copy", "wl-paste", "xclip", "xsel"], {}, "wl-copy", "wl-paste",
     ["wl-copy ", "wl-paste "]),
    ("xclip", ["xclip", "xsel"], {}, "xclip", "xclip",
     ["xclip -selection clipboard", "xclip -selection clipboard -o"]),
    ("xsel", ["xsel", "tmux"], {"TMUX": "/tmp/s,1,0"}, "xsel", "xsel",
     ["xsel --clipboard --input", "xsel --clipboard --output"]),
    ("wl-copy without wl-paste", ["wl-copy", "xclip"], {}, "wl-copy", "xclip",
     ["wl-copy ", "xclip -selection clipboard -o"]),
    ("termux", ["termux-clipboard-set", "termux-clipboard-get", "wl-copy", "wl-paste"],
     {"PREFIX": "/data/data/com.termux/files/usr"}, "termux-clipboard-set",
     "termux-clipboard-get", ["termux-clipboard-set ", "termux-clipboard-get "]),
    ("termux tools outside termux", ["termux-clipboard-set", "termux-clipboard-get", "xsel"],
     {}, "xsel", "xsel", ["xsel --clipboard --input", "xsel --clipboard --output"]),
    ("tmux alone inside tmux", ["tmux"], {"TMUX": "/tmp/s,1,0"}, "tmux load-buffer",
     "tmux show-buffer", ["tmux load-buffer -", "tmux show-buffer"]),
]


@pytest.mark.parametrize("what,tools,extra,write_line,read_line,commands", LADDER,
                         ids=[case[0] for case in LADDER])
def test_tool_ladder_and_command_lines(tmp_path, what, tools, extra, write_line, read_line,
                                       commands):
    env = tool_env(stand_ins(tmp_path / "bin", tools), KIRV_LOG=str(tmp_path / "log"),
                   **dict(DISPLAYS, **extra))
    results, err = run_calls([set_call("a\0b", False, True), get_call(False, True)], env)
    read_tool = read_line.split()[0]
    # The X tools' stand-ins give back what they were given, as a clipboard
    # does: a write through them reads the text back before it returns.
    gives_back = read_tool in ("xsel", "xclip")
    reads_back = write_line in ("xsel", "xclip")
    assert results == [True, "a\0b" if gives_back else "from %s" % read_tool]
    assert err == "clipboard: %s\nclipboard: %s\n" % (write_line, read_line)
    assert recorded(tmp_path) == commands[:1] + commands[1:] * (2 if reads_back else 1)
    assert (tmp_path / "log.in").read_bytes() == b"a\0b"


DISPLAY_TOOLS = ["wl-copy", "wl-paste", "xclip", "xsel"]
NO_TOOL = [
    ("nothing installed", [], lambda d: d, DISPLAYS),
    ("PATH empty, inside tmux", ["tmux"], lambda d: "", dict(DISPLAYS, TMUX="/tmp/s,1,0")),
    ("TMUX empty", ["tmux"], lambda d: d, {"TMUX": ""}),
    ("pbcopy on Linux", ["pbcopy", "pbpaste"], lambda d: d, DISPLAYS),
    ("display tools, no display named", DISPLAY_TOOLS, lambda d: d, {}),
    ("display tools, displays empty", DISPLAY_TOOLS, lambda d: d,
     {"DISPLAY": "", "WAYLAND_DISPLAY": ""}),
]


@pytest.mark.parametrize("what,tools,path,extra", NO_TOOL, ids=[case[0] for case in NO_TOOL])
def test_no_usable_tool(tmp_path, what, tools, path, extra):
    folder = stand_ins(tmp_path / "bin", tools)
    env = tool_env(path(folder), KIRV_LOG=str(tmp_path / "log"), **extra)
    results, err = run_calls([set_call("x"), get_call(), set_call("x", debug=True),
                              get_call(debug=True)], env)
    assert results == [False, "", False, ""]
    assert err == "clipboard: set failed\nclipboard: get failed\n"
    assert recorded(tmp_path) == []


def test_path_ending_in_colon_finds_tool_in_current_directory(tmp_path):
    here = stand_ins(tmp_path / "here", ["xsel"])
    env = tool_env("/kirv-nonexistent:", KIRV_LOG=str(tmp_path / "log"), **DISPLAYS)
    results, err = run_calls([set_call("x", debug=True), get_call()], env, cwd=here)
    assert results == [True, "x"]
    assert err == "clipboard: xsel\n"


def behaving(tmp_path, script):
    """PATH with an xclip stand-in that runs script for both sides; a read
    gives back what a write left in $OUT, as a write's read-back expects."""
    body = ('#!/bin/sh\nPATH=/usr/bin:/bin\n'
            'case "$*" in *" -o") if [ -f "$OUT" ]; then exec cat "$OUT"; fi ;; esac\n'
            + script + "\n")
    return tool_env(stand_ins(tmp_path / "bin", ["xclip"], body), OUT=str(tmp_path / "out"),
                    **DISPLAYS)


READ_CASES = [
    ("abc and one line feed", "printf 'abc\\n'", "abc", "clipboard: xclip\n"),
    ("two final line feeds keep one", "printf 'abc\\n\\n'", "abc\n", "clipboard: xclip\n"),
    ("carriage return kept", "printf 'abc\\r\\n'", "abc\r", "clipboard: xclip\n"),
    ("only a line feed is success", "printf '\\n'", "", "clipboard: xclip\n"),
    ("empty clipboard is failure", "exit 0", "", "clipboard: get failed\n"),
    ("output then status 1", "printf abc; exit 1", "", "clipboard: get failed\n"),
    ("killed by a signal", "printf abc; kill -9 $$", "", "clipboard: get failed: xclip ended by signal 9\n"),
    ("10000 bytes", "head -c 10000 /dev/zero | tr '\\0' y", "y" * 10000, "clipboard: xclip\n"),
    ("error output dropped", "echo noise >&2; printf ok", "ok", "clipboard: xclip\n"),
    ("a tool that takes a second", "sleep 1; printf late", "late", "clipboard: xclip\n"),
    # Megabytes arrive in pieces; a character, whole or cut off, may fall
    # across the end of one.
    ("characters across pieces", "yes '\u00e9\u20ac' | head -n 600000",
     "\u00e9\u20ac\n" * 599999 + "\u00e9\u20ac", "clipboard: xclip\n"),
    ("a cut-off character across pieces", "yes \"abc$(printf '\\342\\202')\" | head -n 600000",
     "abc\ufffd\n" * 599999 + "abc\ufffd", "clipboard: xclip\n"),
    ("one emoji in megabytes",
     "printf '\\360\\237\\230\\200'; head -c 3000000 /dev/zero | tr '\\0' y",
     "\U0001f600" + "y" * 3000000, "clipboard: xclip\n"),
    ("over 256 MiB", "exec head -c 268435457 /dev/zero", "",
     "clipboard: get failed: xclip gave more than 256 MiB\n"),
]


@pytest.mark.parametrize("what,script,text,err_line", READ_CASES,
                         ids=[case[0] for case in READ_CASES])
def test_get_text_results(tmp_path, what, script, text, err_line):
    results, err = run_calls([get_call(False, True)], behaving(tmp_path, script))
    assert results == [text]
    assert err == err_line


# The process's own peak resident size, from the kernel's high-water mark
# (ru_maxrss would also count what the process that forked it held).
LARGE_READ = r"""
import sys
import _kirv_prompt

def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))

before = high_water()
text = _kirv_prompt.clipboard.get_text(False, False)
print(len(text), high_water() - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="no VmHWM to read")
def test_large_clipboard_is_never_held_twice(tmp_path):
    # 64 MiB of ASCII: the str takes a byte a character, so holding the
    # bytes and the str at once would show as twice the text.
    size = 64 << 20
    env = behaving(tmp_path, "head -c %d /dev/zero | tr '\\0' y" % size)
    done = subprocess.run([sys.executable, "-c", LARGE_READ], env=env, capture_output=True,
                          text=True, timeout=CALL_TIMEOUT, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    length, grown = map(int, done.stdout.split())
    assert length == size
    assert grown < 1.5 * size


WRITE_CASES = [
    ("empty text sees end of input at once", 'test -z "$(cat)"', "", True, ""),
    ("non-zero status", "cat >/dev/null; exit 3", "x", False, ""),
    ("killed by a signal", "kill -TERM $$", "x", False, ": xclip ended by signal 15"),
    ("exits without reading a large input", "exit 0", "x" * (4 << 20), True, ""),
    ("stops reading a large input and fails", "head -c 10 >/dev/null; exit 1",
     "x" * (4 << 20), False, ""),
]


@pytest.mark.parametrize("what,script,text,ok,reason", WRITE_CASES,
                         ids=[case[0] for case in WRITE_CASES])
def test_set_text_results(tmp_path, what, script, text, ok, reason):
    results, err = run_calls([set_call(text, False, True)], behaving(tmp_path, script))
    assert results == [ok]
    assert err == ("clipboard: xclip\n" if ok else "clipboard: set failed%s\n" % reason)


def test_set_text_accepts_bytes_and_passes_them_unchanged(tmp_path):
    env = behaving(tmp_path, 'cat > "$OUT"')
    raw = list(b"\xff\x00\r\n")
    results, _ = run_calls([set_call({"bytes": raw})], env)
    assert results == [True]
    assert (tmp_path / "out").read_bytes() == bytes(raw)


INVALID_UTF8 = [
    ("a lone continuation byte", "\\377", "\ufffd"),
    ("a sequence cut short is one subpart", "a\\342\\202b", "a\ufffdb"),
    ("cut off at the end", "ok\\360\\237\\230", "ok\ufffd"),
    ("a surrogate is three", "\\355\\240\\200", "\ufffd" * 3),
    ("Latin-1 text", "caf\\351", "caf\ufffd"),
]


@pytest.mark.parametrize("what,printed,text", INVALID_UTF8, ids=[c[0] for c in INVALID_UTF8])
def test_get_text_of_invalid_utf8_is_repaired(tmp_path, what, printed, text):
    results, _ = run_calls([get_call()], behaving(tmp_path, "printf '%s'" % printed))
    assert results == [text]


# A tool that cannot be run names its reason; one that ran and failed does not.
EXEC_FAILURES = [
    ("removed after the choice", "os.remove(tool)",
     "clipboard: set failed: cannot run xclip: No such file or directory\n"),
    ("no longer executable", "os.chmod(tool, 0o644)",
     "clipboard: set failed: cannot run xclip: Permission denied\n"),
    ("ran and exited 127", "open(tool, 'w').write('#!/bin/sh\\nexit 127\\n')",
     "clipboard: set failed\n"),
]


@pytest.mark.parametrize("what,change,err_line", EXEC_FAILURES,
                         ids=[c[0] for c in EXEC_FAILURES])
def test_tool_that_cannot_run_is_told_apart(tmp_path, what, change, err_line):
    env = behaving(tmp_path, "printf x")
    env["TOOL"] = os.path.join(env["PATH"], "xclip")
    code = ("import os, _kirv_prompt as k; tool = os.environ['TOOL']; print(k.clipboard.get_text());"
            "%s; print(k.clipboard.set_text('x', debug=True))" % change)
    done = subprocess.run([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=CALL_TIMEOUT)
    assert done.stdout == "x\nFalse\n"
    assert done.stderr == err_line


# ---- argument handling ----

# No process to be had (RLIMIT_NPROC, as an unprivileged user): the call
# fails at once and says why.
def test_tool_that_cannot_start_says_why():
    user = 40000 + os.getpid() % 20000
    prelude = textwrap.dedent("""
        import os, resource
        if os.geteuid() == 0:
            os.chmod(sys.argv[1], 0o644)  # the calls, read as that user
            os.setgid(%d)
            os.setuid(%d)
        tasks = len(os.listdir("/proc/self/task"))
        resource.setrlimit(resource.RLIMIT_NPROC, (tasks, tasks))
    """ % (user, user))
    # A folder that user can reach, as the test's own cannot be.
    with tempfile.TemporaryDirectory(prefix="kirv-open-") as folder:
        os.chmod(folder, 0o755)
        env = behaving(pathlib.Path(folder), "cat")
        os.chmod(os.path.join(folder, "bin"), 0o755)
        results, err = run_calls([set_call("x", debug=True), get_call(debug=True)], env,
                                 prelude=prelude)
    assert results == [False, ""]
    reason = os.strerror(errno.EAGAIN)
    assert err == ("clipboard: set failed: cannot start xclip: %s\n"
                   "clipboard: get failed: cannot start xclip: %s\n" % (reason, reason))


def test_arguments_by_position_and_keyword(tmp_path):
    env = tool_env(stand_ins(tmp_path / "bin", ["tmux"]), KIRV_LOG=str(tmp_path / "log"),
                   TMUX="/tmp/s,1,0")
    # debug by keyword leaves warn_tty on; one positional False turns warn_tty off.
    results, err = run_calls([set_call("x", debug=True), get_call(False),
                              set_call("x", warn_tty=False, debug=False),
                              get_call(debug=False, warn_tty=True)], env)
    assert results == [True, "from tmux", True, "from tmux"]
    assert err == ("clipboard: tmux load-buffer\nclipboard: set via tmux buffer\n"
                   "clipboard: read via tmux buffer\n")


def test_wrong_arguments_raise_type_error(tmp_path):
    env = tool_env(stand_ins(tmp_path / "bin", ["xclip"]), KIRV_LOG=str(tmp_path / "log"))
    results, _ = run_calls([["set_text", [], {}], ["set_text", [1], {}],
                            ["get_text", ["x", "y", "z"], {}]], env)
    assert results == [{"exception": "TypeError"}] * 3
    assert recorded(tmp_path) == []



# ---- a tool that never ends ----

@contextlib.contextmanager
def stopped_x_owner(env, text):
    """An xclip that owns the clipboard in the foreground, then is stopped:
    the X server hands every request to it, and none is ever answered."""
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        owner.stdin.write(text.encode())
        owner.stdin.close()
        deadline = time.monotonic() + CALL_TIMEOUT
        while run_tool(X_TOOLS["xclip"][1], env).stdout.decode() != text:
            assert time.monotonic() < deadline, "xclip never took the clipboard"
            time.sleep(0.05)
        owner.send_signal(signal.SIGSTOP)
        yield owner
    finally:
        owner.kill()
        owner.wait()


@pytest.mark.parametrize("tool", sorted(X_TOOLS))
def test_stopped_x_selection_owner_cannot_hold_get_text(tmp_path, xvfb, tool):
    if shutil.which("xclip") is None:
        pytest.skip("xclip is not installed")
    env = tool_env(bin_with(tmp_path, tool), **xvfb)
    durations = []
    with stopped_x_owner(dict(os.environ, **xvfb), "owned") as owner:
        results, err = run_calls([get_call(debug=True)], env, durations=durations)
        assert results == [""]
        assert err == "clipboard: get failed: %s still ran after 5 s\n" % tool
        assert durations[0] < NOT_FOREVER
        assert owner.poll() is None  # not ours to end


# A set waits for its text to be readable, and a read in the hand-over to the
# tool's background owner can reach the old owner: one that never answers
# does not hold the set for the tool's whole bound.
@pytest.mark.parametrize("tool", sorted(X_TOOLS))
def test_stopped_x_selection_owner_cannot_hold_set_text(tmp_path, xvfb, tool):
    if shutil.which("xclip") is None:
        pytest.skip("xclip is not installed")
    env = tool_env(bin_with(tmp_path, tool), **xvfb)
    durations = []
    with stopped_x_owner(dict(os.environ, **xvfb), "owned"):
        results, _ = run_calls([set_call("new"), get_call()], env, durations=durations)
    assert results == [True, "new"]
    assert durations[0] < TOOL_LIMIT


def test_selection_owner_left_by_set_text_outlives_the_host(tmp_path, xvfb, sway):
    env = tool_env(bin_with(tmp_path, "xclip"), **xvfb)
    assert run_calls([set_call("kept by xclip")], env)[0] == [True]
    env = tool_env(bin_with(tmp_path, "wl-copy", "cat", "rm"), **sway)
    assert run_calls([set_call("kept by wl-copy")], env)[0] == [True]
    time.sleep(TOOL_LIMIT + 0.5)  # past any bound the runner might have applied
    assert run_tool(X_TOOLS["xclip"][1], xvfb).stdout.decode() == "kept by xclip"
    assert run_tool(["wl-paste", "--no-newline"], sway).stdout.decode() == "kept by wl-copy"


HANGS = [
    ("reader that never ends", "exec sleep 30", get_call(debug=True), "",
     "clipboard: get failed: xclip still ran after 5 s\n"),
    ("reader that prints, then waits", "printf part; exec sleep 30", get_call(debug=True), "",
     "clipboard: get failed: xclip still ran after 5 s\n"),
    ("writer that never reads", "exec sleep 30", set_call("x" * (1 << 20), debug=True), False,
     "clipboard: set failed: xclip still ran after 5 s\n"),
    ("writer that reads, then waits", "cat >/dev/null; exec sleep 30",
     set_call("x", debug=True), False, "clipboard: set failed: xclip still ran after 5 s\n"),
]


@pytest.mark.parametrize("what,script,call,result,err_line", HANGS,
                         ids=[case[0] for case in HANGS])
def test_tool_that_hangs_fails_within_the_bound(tmp_path, what, script, call, result, err_line):
    durations = []
    results, err = run_calls([call], behaving(tmp_path, script), durations=durations)
    assert results == [result]
    assert err == err_line
    assert durations[0] < NOT_FOREVER


# ---- other Python threads while a tool runs ----

TICKER = textwrap.dedent("""
    import json, sys, threading, time
    import _kirv_prompt
    ticks = 0
    running = True
    def tick():
        global ticks
        while running:
            ticks += 1
            time.sleep(0.005)
    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    before = ticks
    result = %s
    during = ticks - before
    running = False
    ticker.join()
    print(json.dumps([result, during]))
""")


@pytest.mark.parametrize("call,result", [
    ("_kirv_prompt.clipboard.get_text()", "late"),
    ("_kirv_prompt.clipboard.set_text('x')", True),
], ids=["get_text", "set_text"])
def test_other_threads_run_while_the_tool_runs(tmp_path, call, result):
    # About 200 ticks in one second; a held lock lets through one or two.
    env = behaving(tmp_path, "sleep 1; cat >/dev/null; printf late")
    done = subprocess.run([sys.executable, "-c", TICKER % call], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=CALL_TIMEOUT)
    assert done.returncode == 0, done.stderr
    returned, ticks = json.loads(done.stdout)
    assert returned == result
    assert ticks >= 50


def test_bytearray_changed_during_set_text_is_written_as_given(tmp_path):
    # The tool reads only after a pause, so most of the text waits for it
    # while another thread overwrites the bytearray.
    env = behaving(tmp_path, 'sleep 0.5; cat > "$OUT"')
    code = textwrap.dedent("""
        import threading, time
        import _kirv_prompt
        text = bytearray(b"a" * (1 << 20))
        def overwrite():
            time.sleep(0.2)
            text[:] = b"b" * len(text)
        writer = threading.Thread(target=overwrite)
        writer.start()
        print(_kirv_prompt.clipboard.set_text(text))
        writer.join()
    """)
    done = subprocess.run([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=CALL_TIMEOUT)
    assert done.stdout == "True\n", done.stderr
    assert (tmp_path / "out").read_bytes() == b"a" * (1 << 20)


# ---- a host that ignores SIGCHLD ----

def runner_keeps_status_from_reaping_hosts():
    """The portable build's tool is the host's own child, which such a host reaps."""
    return not os.environ.get("KIRV_PORTABLE_BUILD")


IGNORE_SIGCHLD = "import signal\nsignal.signal(signal.SIGCHLD, signal.SIG_IGN)"


@pytest.fixture
def sigchld_ignored():
    if not runner_keeps_status_from_reaping_hosts():
        pytest.skip("the portable runner cannot keep a status that a host reaped")
    return IGNORE_SIGCHLD


def test_sigchld_ignored_x11(tmp_path, xvfb, sigchld_ignored):
    env = tool_env(bin_with(tmp_path, "xclip"), **xvfb)
    results, err = run_calls([set_call("ignored", debug=True), get_call(debug=True)], env,
                             prelude=sigchld_ignored)
    assert results == [True, "ignored"]
    assert err == "clipboard: xclip\nclipboard: xclip\n"
    assert run_tool(X_TOOLS["xsel"][1], xvfb).stdout.decode() == "ignored"


def test_sigchld_ignored_wayland(tmp_path, sway, sigchld_ignored):
    env = tool_env(bin_with(tmp_path, "wl-copy", "wl-paste", "cat", "rm"), **sway)
    results, err = run_calls([set_call("ignored ✓", debug=True), get_call(debug=True)], env,
                             prelude=sigchld_ignored)
    assert results == [True, "ignored ✓"]
    assert err == "clipboard: wl-copy\nclipboard: wl-paste\n"
    assert run_tool(["wl-paste", "--no-newline"], sway).stdout.decode() == "ignored ✓"


def test_sigchld_ignored_tmux(tmp_path, tmux_server, sigchld_ignored):
    env = tool_env(bin_with(tmp_path, "tmux"), TMUX=tmux_server["TMUX"])
    results, _ = run_calls([set_call("ignored", False), get_call(False)], env,
                           prelude=sigchld_ignored)
    assert results == [True, "ignored"]


def test_sigchld_ignored_failures_stay_failures(tmp_path, sigchld_ignored):
    env = behaving(tmp_path, "cat >/dev/null; exit 1")
    results, _ = run_calls([set_call("x"), get_call()], env, prelude=sigchld_ignored)
    assert results == [False, ""]
