"""The documentation's picture is the current demo's screen, drawn as docs/screenshot.py draws it."""

import pathlib
import subprocess
import sys

from PIL import Image, ImageChops

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_picture_is_the_demo_of_today(tmp_path):
    drawn = tmp_path / "prompt.png"
    done = subprocess.run([sys.executable, str(REPO / "docs" / "screenshot.py"), str(drawn)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    with Image.open(drawn) as new, Image.open(REPO / "docs" / "prompt.png") as committed:
        assert new.size == committed.size
        changed = ImageChops.difference(new.convert("RGB"), committed.convert("RGB")).getbbox()
    assert changed is None, ("docs/prompt.png differs from the demo in %r: redraw it with"
                             " .venv/bin/python docs/screenshot.py" % (changed,))
