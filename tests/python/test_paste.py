"""Clipboard paste in the editor: Ctrl+V and "/clip", with the clipboard tool on a private PATH."""

import os
import shutil
import subprocess
import tempfile

import pytest

from clipboard_servers import xvfb  # noqa: F401  (fixture)
from pty_harness import (
    CTRL_C, CTRL_D, CTRL_DELETE, CTRL_N, CTRL_UP, CTRL_V, CTRL_W, ENTER, LEFT, TIMEOUT_SENTINEL,
)

LOADING = "[loading clipboard...]"
WAITING = "[waiting for clipboard...]"
NO_TOOL = "[no clipboard tool]"
EMPTY = "[clipboard empty]"
# The notice stands about two seconds; a bound well above, for a busy machine.
NOTICE_GONE = 10


class StandInXclip:
    """A script named xclip that prints a fixed text, optionally only once released.

    It is the only tool on the child's PATH, so the editor's paste runs it as
    "xclip -selection clipboard -o"; any other command line makes it fail.
    """

    def __init__(self, directory, text, *, gated=False, status=0):
        self.dir = directory
        self.release_path = os.path.join(directory, "release")
        self.ended_path = os.path.join(directory, "ended")
        content = os.path.join(directory, "content")
        with open(content, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        # The gate opens by itself after some 30 s, so a stand-in whose test
        # failed before releasing it cannot loop on.
        gate = ('n=0; while [ ! -e "%s" ] && [ $n -lt 1500 ]; do /bin/sleep 0.02; n=$((n+1));'
                ' done\n' % self.release_path if gated else "")
        script = os.path.join(directory, "xclip")
        with open(script, "w") as f:
            f.write('#!/bin/sh\n'
                    '[ "$*" = "-selection clipboard -o" ] || exit 2\n'
                    '%s/bin/cat "%s"\n'
                    ': > "%s"\n'
                    'exit %d\n' % (gate, content, self.ended_path, status))
        os.chmod(script, 0o755)

    def release(self):
        open(self.release_path, "w").close()

    def ended(self):
        return os.path.exists(self.ended_path)


@pytest.fixture
def clip_prompt(prompt, tmp_path):
    """Starts a prompt whose clipboard is a stand-in xclip printing `text`."""
    def start(func, *args, text="", gated=False, status=0, **kwargs):
        tool = StandInXclip(str(tmp_path), text, gated=gated, status=status)
        # xclip is only chosen when a display is named; the stand-in needs none.
        session = prompt(func, *args, path_dirs=[tool.dir], watch=tool.ended_path,
                         env={"DISPLAY": ":kirv-stand-in"}, **kwargs)
        session.wait_ready()
        return session, tool
    return start


# "/clip" runs on the space that ends its word, which stays after the paste.
@pytest.mark.parametrize("trigger, after", [(CTRL_V, ""), ("\x1b[118;6u", ""), ("/clip ", " ")],
                         ids=["ctrl-v", "ctrl-shift-v", "clip-command"])
def test_paste_replaces_loading_placeholder(clip_prompt, trigger, after):
    session, tool = clip_prompt("multiline_input", "> ", text="hello clip", gated=True)
    session.keys("ab ", trigger)
    session.wait_lines(["> ab " + LOADING])
    tool.release()
    session.wait_lines(["> ab hello clip"])
    assert session.cursor == (0, 15 + len(after))
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "ab hello clip" + after
    report.assert_restored()


def test_one_fetch_at_a_time(clip_prompt):
    session, tool = clip_prompt("multiline_input", "> ", text="CLIP", gated=True)
    session.keys("a", CTRL_V)
    session.wait_lines(["> a" + LOADING])
    session.keys(CTRL_V, " /clip ")
    session.wait_lines(["> a" + LOADING + " /clip"])
    tool.release()
    session.wait_lines(["> aCLIP /clip"])
    session.keys(ENTER)
    assert session.finish().result == "aCLIP /clip "


def test_clip_typed_at_a_word_start_inside_the_text(clip_prompt):
    session, tool = clip_prompt("multiline_input", "> ", text="XYZ", gated=True)
    session.keys("foo bar", LEFT, LEFT, LEFT, "/", "c", "l", "i", "p", " ")
    session.wait_lines(["> foo " + LOADING + " bar"])
    tool.release()
    session.wait_lines(["> foo XYZ bar"])
    assert session.cursor == (0, 10)
    session.keys(ENTER)
    assert session.finish().result == "foo XYZ bar"


# Inside a word, or starting one that goes on, "/clip" is what the user
# typed, with or without a tool.
@pytest.mark.parametrize("typed", ["see https://x.com/clips/1", "a/clip", "x.com/clip",
                                   "see /clipart/a.png", "/clipboard is a word"])
@pytest.mark.parametrize("with_tool", [True, False], ids=["tool", "no-tool"])
def test_clip_inside_a_word_is_text(clip_prompt, prompt, typed, with_tool):
    if with_tool:
        session, tool = clip_prompt("multiline_input", "> ", text="CLIPBOARD")
    else:
        session = prompt("multiline_input", "> ")
        session.wait_ready()
    session.keys(*typed)
    session.keys(ENTER)
    assert session.finish().result == typed


# The key that ends the word runs "/clip", then acts as it would after the
# paste: a space or a line feed follows the pasted text, Enter and Ctrl+D
# submit it.
@pytest.mark.parametrize("keys, result", [
    (("x", " ", "/clip", " ", "y", ENTER), "x CLIPBOARD y"),
    (("x", " ", "/clip", CTRL_N, "y", ENTER), "x CLIPBOARD\ny"),
    (("x", " ", "/clip", ENTER), "x CLIPBOARD"),
    (("x", " ", "/clip", CTRL_D), "x CLIPBOARD"),
], ids=["space", "ctrl-n", "enter", "ctrl-d"])
def test_clip_runs_on_the_key_that_ends_its_word(clip_prompt, keys, result):
    session, tool = clip_prompt("multiline_input", "> ", text="CLIPBOARD")
    session.keys(*keys)
    report = session.finish()
    assert report.result == result
    assert session.lines[:result.count("\n") + 1] == ("> " + result).split("\n")


def alphabet(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


def test_paste_of_120_bytes_stays_plain_text(clip_prompt):
    text = alphabet(120)
    session, _ = clip_prompt("multiline_input", "> ", text=text, cols=100)
    session.keys(CTRL_V)
    session.wait_lines(["> " + text[:98], text[98:]])
    session.keys(ENTER)
    assert session.finish().result == text


@pytest.mark.parametrize("size, words", [(121, 24), (1000, 196)])
def test_long_paste_is_shown_as_label(clip_prompt, size, words):
    text = alphabet(size)
    label = "[%s ...... %s: %d words]" % (text[:24], text[-36:], words)
    session, _ = clip_prompt("multiline_input", "> ", text=text, cols=120)
    session.keys(CTRL_V)
    session.wait_lines(["> " + label])
    assert session.cursor == (0, 2 + len(label))
    session.keys("z")
    session.wait_lines(["> " + label + "z"])
    session.keys(ENTER)
    assert session.finish().result == text + "z"


@pytest.mark.parametrize("clip, result", [
    ("a\r\nb\rc", "a\nb\nc"),
    # 121 bytes as fetched, 120 once CR LF is one line feed: stays plain text
    ("x" * 118 + "\r\ny", "x" * 118 + "\ny"),
])
def test_pasted_line_ends_become_line_feeds(clip_prompt, clip, result):
    session, _ = clip_prompt("multiline_edit", "> ", "", text=clip, cols=130)
    session.keys(CTRL_V)
    session.wait_lines(["> " + result.split("\n")[0]])
    assert "words]" not in session.text
    session.keys("\x04")
    assert session.finish().result == result


def test_typing_before_placeholder_moves_the_paste(clip_prompt):
    session, tool = clip_prompt("multiline_input", "> ", text="CLIP", gated=True)
    session.keys("ab", CTRL_V, "cd")
    session.wait_lines(["> ab" + LOADING + "cd"])
    session.keys(CTRL_UP, "Z", "Z")
    session.wait_lines(["> ZZab" + LOADING + "cd"])
    tool.release()
    session.wait_lines(["> ZZabCLIPcd"])
    assert session.cursor == (0, 4)
    session.keys(ENTER)
    assert session.finish().result == "ZZabCLIPcd"


# A failed fetch gives back what was typed: "/clip", nothing for Ctrl+V.
@pytest.mark.parametrize("status", [0, 1], ids=["pasted", "tool-fails"])
@pytest.mark.parametrize("trigger", [CTRL_V, "/clip "], ids=["ctrl-v", "clip-command"])
def test_submit_while_loading_waits_for_the_paste(clip_prompt, trigger, status):
    after = "" if trigger == CTRL_V else " "
    landed = ("late" if status == 0 else trigger.strip("\x16 ")) + after
    session, tool = clip_prompt("multiline_input", "> ", text="late" if status == 0 else "",
                                gated=True, status=status)
    session.keys("ab ", trigger)
    session.wait_lines(["> ab " + LOADING])
    session.keys(ENTER)
    session.wait_lines(["> ab " + WAITING])
    session.pause(0.5)
    assert not session.done(), "returned while the clipboard tool was still running"
    tool.release()
    report = session.finish()
    assert report.result == "ab " + landed, "the placeholder was handed over as text"
    assert report["watched_existed"]
    report.assert_restored()


# Before Enter or while a submit waits for the paste, Ctrl+C ends the
# prompt at once: well within the tool's own 5 s bound.
@pytest.mark.parametrize("before", ["", ENTER], ids=["editing", "submitting"])
def test_ctrl_c_while_loading_ends_at_once(clip_prompt, before):
    session, tool = clip_prompt("multiline_input", "> ", text="never", gated=True)
    session.keys("ab", CTRL_V)
    session.wait_lines(["> ab" + LOADING])
    session.keys(before + CTRL_C)
    report = session.finish(timeout=1)
    assert report.exception == "KeyboardInterrupt"
    assert not tool.ended(), "the prompt waited for the clipboard tool"
    report.assert_restored()
    tool.release()


def test_clip_typed_after_a_paste_block_is_text(clip_prompt):
    pasted = "p" * 129 + "/"
    session, tool = clip_prompt("multiline_input", "> ", text=pasted)
    session.keys(CTRL_V)
    session.wait_for(lambda: "words]" in session.text, what="the collapsed label")
    session.keys(" and the rest")
    session.keys(*[LEFT] * 13)
    session.keys("clip")
    session.pause(0.5)
    assert LOADING not in session.text, "a fetch started over the paste block"
    session.keys(ENTER)
    report = session.finish()
    assert report.result == pasted + "clip and the rest"
    report.assert_restored()


def test_idle_timeout_waits_while_loading(clip_prompt):
    session, tool = clip_prompt("multiline_input", "> ", text="slow", gated=True, timeout_ms=300)
    session.keys(CTRL_V)
    session.wait_lines(["> " + LOADING])
    session.pause(1.0)
    assert not session.done(), "timed out while the paste was loading"
    tool.release()
    session.wait_lines(["> slow"])
    assert session.finish().result == TIMEOUT_SENTINEL


@pytest.mark.parametrize("status", [0, 1], ids=["empty-clipboard", "tool-fails"])
def test_nothing_fetched_removes_placeholder(clip_prompt, status):
    session, tool = clip_prompt("multiline_input", "> ", text="", gated=True, status=status)
    session.keys("ab", CTRL_V)
    session.wait_lines(["> ab" + LOADING])
    tool.release()
    session.wait_lines(["> ab" + EMPTY])
    session.wait_lines(["> ab"], timeout=NOTICE_GONE)
    assert session.cursor == (0, 4)
    session.keys("c", ENTER)
    assert session.finish().result == "abc"


# No DISPLAY, WAYLAND_DISPLAY or TMUX: no tool can reach a clipboard. The
# notice stands until its time is over or a key is typed, and the text the
# prompt returns is what it would be without it.
@pytest.mark.parametrize("meanwhile", ["", "c"], ids=["left-alone", "key-typed"])
@pytest.mark.parametrize("trigger", [CTRL_V, "/clip "], ids=["ctrl-v", "clip-command"])
def test_no_clipboard_tool_notice(prompt, trigger, meanwhile):
    given_back = "" if trigger == CTRL_V else trigger
    session = prompt("multiline_input", "> ")
    session.wait_ready()
    session.keys("ab ", trigger)
    session.wait_lines(["> ab " + NO_TOOL])
    if meanwhile:
        session.keys(meanwhile)
    session.wait_for(lambda: session.lines[0] != "> ab " + NO_TOOL, timeout=NOTICE_GONE,
                     what="the notice to go")
    assert session.lines[0] == ("> ab " + given_back + meanwhile).rstrip()
    assert session.cursor == (0, len("> ab " + given_back + meanwhile))
    session.keys(ENTER)
    report = session.finish()
    assert report.result == "ab " + given_back + meanwhile
    report.assert_restored()


@pytest.mark.parametrize("delete_keys", [
    [LEFT, LEFT, CTRL_W],            # right after the placeholder
    [LEFT, LEFT, LEFT, CTRL_DELETE],  # right before it
], ids=["ctrl-w", "ctrl-delete"])
def test_deleted_placeholder_cancels_the_paste(clip_prompt, delete_keys):
    session, tool = clip_prompt("multiline_input", "> ", text="CLIP", gated=True)
    session.keys("ab", CTRL_V, "xy")
    session.wait_lines(["> ab" + LOADING + "xy"])
    session.keys(*delete_keys)
    session.wait_lines(["> abxy"])
    assert session.cursor == (0, 4)
    tool.release()
    session.wait_for(tool.ended, what="clipboard tool to end")
    session.pause(0.5)  # several 60 ms paste steps: the ended fetch is noticed and dropped
    assert session.lines[0] == "> abxy"
    session.keys(CTRL_V)  # a new paste works once the cancelled one has ended
    session.wait_lines(["> abCLIPxy"])
    session.keys(ENTER)
    assert session.finish().result == "abCLIPxy"


# --- the real xclip against an X server ------------------------------------------

def test_real_xclip(prompt, tmp_path, xvfb):
    xclip = shutil.which("xclip")
    if xclip is None:
        pytest.skip("xclip is not installed")
    os.symlink(xclip, tmp_path / "xclip")
    env = dict(os.environ, **xvfb)
    subprocess.run(["xclip", "-selection", "clipboard"], input=b"from X\n", env=env,
                   check=True, timeout=10)
    session = prompt("multiline_input", "> ", path_dirs=[str(tmp_path)],
                     env=xvfb)
    session.wait_ready()
    session.keys("x", CTRL_V)
    session.wait_lines(["> xfrom X"])
    session.keys(ENTER)
    assert session.finish().result == "xfrom X"


def test_real_xclip_with_an_empty_clipboard(prompt, tmp_path, xvfb):
    xclip = shutil.which("xclip")
    if xclip is None:
        pytest.skip("xclip is not installed")
    os.symlink(xclip, tmp_path / "xclip")
    session = prompt("multiline_input", "> ", path_dirs=[str(tmp_path)], env=xvfb)
    session.wait_ready()
    session.keys("x /clip ")
    session.wait_lines(["> x " + EMPTY])
    session.wait_lines(["> x /clip"], timeout=NOTICE_GONE)
    session.keys(ENTER)
    assert session.finish().result == "x /clip "


def stand_in_xclip(directory, body):
    """A script named xclip whose read side runs `body`; it ends by itself."""
    script = os.path.join(directory, "xclip")
    with open(script, "w") as f:
        f.write('#!/bin/sh\n[ "$*" = "-selection clipboard -o" ] || exit 2\n%s\n' % body)
    os.chmod(script, 0o755)
    return directory


# A tool that reads its input gets none, never the keys typed meanwhile; one
# that hangs is killed at the bound and says so, as one that cannot start.
TOOL_FAULTS = [
    ("reads-stdin", 'printf "in:"; /bin/cat; printf ":end"', "", "xy", "ab in::endxy"),
    ("hangs", "exec /bin/sleep 30", "[clipboard tool timed out]", "", "ab "),
]


@pytest.mark.parametrize("what,body,notice,typed,result", TOOL_FAULTS,
                         ids=[case[0] for case in TOOL_FAULTS])
def test_tool_faults_never_hold_or_rob_the_prompt(prompt, tmp_path, what, body, notice, typed,
                                                  result):
    folder = stand_in_xclip(str(tmp_path), body)
    session = prompt("multiline_input", "> ", path_dirs=[folder],
                     env={"DISPLAY": ":kirv-stand-in"})
    session.wait_ready()
    session.keys("ab ", CTRL_V, typed)
    if notice:
        # The bound is 5 s of running time; a wide margin for a busy machine.
        session.wait_lines(["> ab " + notice], timeout=30)
    else:
        session.wait_lines(["> " + result])
    session.keys(ENTER)
    assert session.finish().result == result


# With no process or thread to be had (a container's pid limit, or
# RLIMIT_NPROC), a paste says so and the prompt keeps every typed byte. The
# limit binds unprivileged users only: root becomes a user of its own, whose
# every task is this process's. `spare` more tasks are allowed: none leaves
# no worker thread, one a worker but no tool process.
NO_PROCESSES = """
import os, resource
if os.geteuid() == 0:
    os.chmod(os.path.dirname(job["out"]), 0o777)
    os.setgid(%d)
    os.setuid(%d)
tasks = len(os.listdir("/proc/self/task"))
resource.setrlimit(resource.RLIMIT_NPROC, (tasks + %d, tasks + %d))
"""


@pytest.fixture
def open_folder():
    """A folder that another user can reach, as the test's own cannot be."""
    folder = tempfile.mkdtemp(prefix="kirv-open-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.parametrize("spare", [0, 1], ids=["no-thread", "no-process"])
@pytest.mark.parametrize("trigger", [CTRL_V, "/clip "], ids=["ctrl-v", "clip-command"])
def test_paste_without_processes_leaves_a_notice(prompt, open_folder, trigger, spare):
    given_back = "" if trigger == CTRL_V else trigger
    folder = stand_in_xclip(open_folder, "printf never")
    user = 40000 + os.getpid() % 20000
    session = prompt("multiline_input", "> ", path_dirs=[folder],
                     env={"DISPLAY": ":kirv-stand-in"},
                     setup=NO_PROCESSES % (user, user, spare, spare))
    session.wait_ready()
    session.keys("ab ", trigger)
    session.wait_lines(["> ab [clipboard tool did not start]"])
    session.keys("c")
    session.wait_lines(["> ab " + given_back + "c"])
    session.keys(ENTER)
    assert session.finish().result == "ab " + given_back + "c"


# A file with the execute bit that the kernel cannot run: the runner tells it
# from a tool that ran and gave nothing.
def test_a_tool_that_cannot_be_executed_did_not_start(prompt, tmp_path):
    tool = tmp_path / "xclip"
    tool.write_bytes(b"not a program\n")
    tool.chmod(0o755)
    session = prompt("multiline_input", "> ", path_dirs=[str(tmp_path)],
                     env={"DISPLAY": ":kirv-stand-in"})
    session.wait_ready()
    session.keys("ab ", CTRL_V)
    session.wait_lines(["> ab [clipboard tool did not start]"])
    session.keys("c", ENTER)
    assert session.finish().result == "ab c"


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


# The bound counts the time the process ran: a fetch whose prompt was
# stopped (Ctrl+Z) for longer than the bound lands once the job goes on.
def test_a_stop_longer_than_the_bound_is_not_a_timeout(clip_prompt):
    session, tool = clip_prompt("multiline_input", "> ", text="late", gated=True,
                                job_shell=True)
    session.keys("ab ", CTRL_V)
    session.wait_lines(["> ab " + LOADING])
    session.keys("\x1a")  # Ctrl+Z
    job = session.job_pid()
    session.wait_for(lambda: process_state(job) == "T", 10, "the job stopped")
    tool.release()
    # What is tested is a stop longer than the 5 s bound: this pause is it.
    session.pause(6)
    session.fg()
    session.wait_for(lambda: "> ab late" in session.lines, 30, "the paste landed")
    session.keys(ENTER)
    assert session.finish().result == "ab late"
