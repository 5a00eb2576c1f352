"""The installed distribution: its version, licence and files, as pip left them."""

import importlib.metadata
import pathlib
import re

import _kirv_prompt

REPO = pathlib.Path(__file__).resolve().parents[2]
DIST = importlib.metadata.distribution("kirv-prompt")


def test_version_is_the_projects():
    declared = re.search(r'^version = "([^"]+)"', (REPO / "pyproject.toml").read_text(), re.M)
    assert importlib.metadata.version("kirv-prompt") == declared.group(1)
    assert _kirv_prompt.__version__ == declared.group(1)


def test_licence_is_named_and_shipped():
    assert DIST.metadata["License-Expression"] == "MIT"
    assert DIST.metadata.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in DIST.files if f.name == "LICENSE"]
    assert len(shipped) == 1
    assert shipped[0].read_text() == (REPO / "LICENSE").read_text()


def test_module_and_stubs_come_from_the_distribution():
    module = pathlib.Path(_kirv_prompt.__file__)
    assert pathlib.Path(DIST.locate_file(module.name)).resolve() == module.resolve()
    files = {str(f) for f in DIST.files}
    for stub in ("__init__.pyi", "input.pyi", "clipboard.pyi", "py.typed"):
        assert f"_kirv_prompt-stubs/{stub}" in files
