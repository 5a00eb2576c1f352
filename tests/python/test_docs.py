"""The documentation's picture is the current demo's screen, drawn as docs/screenshot.py draws
it, and the README's install lines name what the package command makes."""

import pathlib
import re
import subprocess
import sys

import pytest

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


def test_the_install_lines_name_what_the_package_command_makes():
    readme = (REPO / "README.md").read_text()
    install = readme.split("## Install", 1)[1].split("\n## ", 1)[0]
    block = install.split("```sh\n", 1)[1].split("```", 1)[0].splitlines()
    assert block[0].startswith("bash scripts/package ")
    named = [line.split()[4] for line in block[1:]]
    assert all(line.startswith("python3.9 -m pip install dist/") for line in block[1:])
    version = re.search(r'^version = "([^"]+)"', (REPO / "pyproject.toml").read_text(), re.M)[1]
    assert all(name.startswith("dist/kirv_prompt-%s" % version) for name in named)
    # The packages stage may be writing dist/ while this runs: what is there
    # already must be named, whether or not the rest has come.
    built = sorted(p.name for p in (REPO / "dist").glob("kirv_prompt-*")
                   if p.name.endswith((".whl", ".tar.gz")))
    if not built:
        pytest.skip("no packages in dist/: bash scripts/package makes them")
    assert set("dist/" + name for name in built) <= set(named)
