"""The test command's own machinery (scripts/stages.sh), run as from a
terminal multiplexer or an IDE: under a pseudo-terminal that is the
controlling terminal of a session of its own, with stdin from /dev/null."""

import fcntl
import os
import select
import subprocess
import termios
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DRIVER = r"""
set -euo pipefail
logs=$1
heartbeat=1
source scripts/stages.sh
%s
passes() { stage quick true && stage slow sleep 0.2; }
fails() { stage broken false; }
dies() { kill -KILL "$BASHPID"; }
# A long stage whose step logs elsewhere, as the packages stage's steps do.
steps() { stage packages bash -c '
  echo "$0: pip install a wheel with a long command line" && echo "collecting part 1" >"$0"
  while [ ! -f "$1" ]; do sleep 0.05; done' "$logs/sub.log" "$logs/go"; }
if side_by_side %s; then echo "RESULT passed"; else echo "RESULT failed"; fi
"""

# A shell that has reaped and forgotten its jobs before it is asked about them.
FORGETFUL_WAIT = 'wait() { echo "wait: pid ${1:-} is not a child of this shell" >&2; return 127; }'


class Run:
    """The driver on a pty of its own; its screen output read as it comes."""

    def __init__(self, tmp_path, chains, setup=""):
        self.logs = tmp_path / "logs"
        self.logs.mkdir()
        self.master, slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            ["bash", "-c", DRIVER % (setup, " ".join(chains)), "driver", str(self.logs)],
            cwd=ROOT, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
            start_new_session=True, preexec_fn=controlling_terminal)
        os.close(slave)
        self.output = ""

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            assert left > 0, "no %r in:\n%s" % (text, self.output)
            if select.select([self.master], [], [], left)[0]:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the driver has ended and closed the pty
                    chunk = b""
                assert chunk, "ended without %r:\n%s" % (text, self.output)
                self.output += chunk.decode(errors="replace")

    def read_to_end(self, timeout=30):
        self.wait_for("RESULT ", timeout)
        self.proc.wait(timeout)
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk.decode(errors="replace")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)


@pytest.fixture
def run(tmp_path):
    runs = []

    def start(*args, **kwargs):
        runs.append(Run(tmp_path, *args, **kwargs))
        return runs[-1]
    yield start
    for r in runs:
        r.close()


@pytest.mark.parametrize("chains, setup, result, says", [
    (["passes", "passes"], "", "passed", "passed slow"),
    (["passes", "passes"], FORGETFUL_WAIT, "passed", "passed slow"),
    (["passes", "fails"], FORGETFUL_WAIT, "failed", "FAILED broken"),
    (["passes", "dies"], "", "failed", "FAILED dies: it ended without leaving its status"),
], ids=["passing", "passing-with-forgotten-jobs", "failing-stage", "killed-chain"])
def test_a_result_comes_from_the_stages_never_from_the_shell(run, chains, setup, result,
                                                             says):
    r = run(chains, setup)
    r.read_to_end()
    assert "RESULT " + result in r.output
    assert says in r.output


def test_the_heartbeat_says_what_a_step_is_doing(run):
    r = run(["steps"])
    r.wait_for("packages running for ")
    r.wait_for("sub.log: collecting part 1")
    (r.logs / "go").touch()
    r.wait_for("RESULT passed")
