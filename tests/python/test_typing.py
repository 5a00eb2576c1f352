"""The installed type stubs as a user's type checker meets them."""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import _kirv_prompt

pytest.importorskip("mypy", reason="mypy is not installed (pip install .[test])")

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "note.py"
STUBS = pathlib.Path(_kirv_prompt.__file__).parent / "_kirv_prompt-stubs"

# (snippet, mypy error code that must reject it)
MISTAKES = [
    ("kp.input.multiline_input('> ', timout_ms=5)", "call-arg"),
    ("kp.input.multiline_edit(prompt='> ', inital='x')", "call-arg"),
    ("kp.input.multiline_input_autoreturn('> ', options=['y'], timeout=1)", "call-arg"),
    ("kp.clipboard.set_text('x', debg=True)", "call-arg"),
    ("kp.clipboard.get_text(warn=False)", "call-arg"),
    ("kp.input.multiline_edit('> ', 'x').upper()", "union-attr"),
    ("len(kp.input.multiline_edit('> ', 'x'))", "arg-type"),
    ("text: str = kp.input.multiline_edit('> ', 'x')", "assignment"),
    ("kp.input.multiline_input_autoreturn('> ', [1, 2])", "list-item"),
    ("kp.clipboard.set_text(42)", "arg-type"),
    ("kp.input.multiline_input('> ', timeout_ms=1.5)", "arg-type"),
    ("kp.input.multiline_edit('> ', 'x', timeout_ms=1.5)", "arg-type"),
    ("kp.input.multiline_input_autoreturn('> ', options='yn')", "arg-type"),
    ("kp.input.multiline_input_autoreturn('> ', ['y'], timeout_ms='5')", "arg-type"),
    ("version: int = kp.__version__", "assignment"),
    ("kp.input.print_above(b'x')", "arg-type"),
    ("written: str = kp.input.Printer().write('x')", "assignment"),
    ("class Mine(kp.input.Printer): pass", "misc"),
    ("kp.input.multiline_input('> ', 0, kp.input.History())", "misc"),
    ("kp.input.multiline_edit('> ', 'x', history='h')", "arg-type"),
    ("kp.input.History(max_entries='5')", "arg-type"),
    ("kp.input.History(path=3)", "arg-type"),
    ("n: str = len(kp.input.History())", "assignment"),
    ("kp.input.History().entries().upper()", "attr-defined"),
]


def run_mypy(*args, cwd):
    """mypy --strict in this interpreter, so it sees the stubs installed next to the module."""
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir=/dev/null",
                           "--no-error-summary", "--show-error-codes", *args],
                          cwd=cwd, capture_output=True, text=True, timeout=300)


def test_stubtest_finds_stubs_for_the_module_and_submodules(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_kirv_prompt"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # without stubs stubtest checks nothing and still succeeds
    assert "no issues found in 3 modules" in done.stdout, done.stdout


def test_examples_using_every_function_pass_strict(tmp_path):
    readme = (REPO / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    (tmp_path / "readme_example.py").write_text("\n".join(blocks))
    for source in (EXAMPLE.read_text(), "\n".join(blocks)):
        for module in ("input", "clipboard"):
            for name in public_functions(getattr(_kirv_prompt, module)):
                assert f"kp.{module}.{name}(" in source, name
    done = run_mypy(str(EXAMPLE), "readme_example.py", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mistakes_are_rejected(tmp_path):
    for index, (snippet, _) in enumerate(MISTAKES):
        (tmp_path / f"mistake_{index}.py").write_text(f"import _kirv_prompt as kp\n{snippet}\n")
    done = run_mypy(*sorted(p.name for p in tmp_path.glob("mistake_*.py")), cwd=tmp_path)
    for index, (snippet, code) in enumerate(MISTAKES):
        errors = [line for line in done.stdout.splitlines()
                  if line.startswith(f"mistake_{index}.py:2:")]
        assert any(line.endswith(f"[{code}]") for line in errors), (snippet, done.stdout)


def public_functions(module):
    return sorted(n for n in dir(module) if not n.startswith("_"))


def stub_signatures(path, module):
    """Each stub function and method as pybind11 renders a signature, with imported
    names qualified and `self` annotated with its class."""
    tree = ast.parse(path.read_text())
    qualified = {alias.asname or alias.name: f"{node.module}.{alias.name}"
                 for node in tree.body if isinstance(node, ast.ImportFrom)
                 for alias in node.names}

    class Qualify(ast.NodeTransformer):
        def visit_Name(self, node):
            return ast.copy_location(ast.parse(qualified.get(node.id, node.id)).body[0].value,
                                     node)

    def parameter(arg, default, owner):
        annotation = (f"_kirv_prompt.{module}.{owner}" if arg.annotation is None
                      else ast.unparse(arg.annotation))
        text = f"{arg.arg}: {annotation}"
        return text if default is None else f"{text} = {ast.unparse(default)}"

    def signature(node, owner=None):
        Qualify().visit(node)
        args = node.args.args
        defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
        parameters = [parameter(a, d, owner) for a, d in zip(args, defaults)]
        if node.args.kwonlyargs:
            parameters.append("*")
            parameters += [parameter(a, d, owner)
                           for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
        return f"{node.name}({', '.join(parameters)}) -> {ast.unparse(node.returns)}"

    signatures = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            signatures[node.name] = signature(node)
        elif isinstance(node, ast.ClassDef):
            signatures[node.name] = {item.name: signature(item, node.name) for item in node.body
                                     if isinstance(item, ast.FunctionDef)}
    return signatures


@pytest.mark.parametrize("module", ["input", "clipboard"])
def test_stub_signatures_are_the_module_signatures(module):
    runtime = getattr(_kirv_prompt, module)
    stubs = stub_signatures(STUBS / f"{module}.pyi", module)
    assert sorted(stubs) == public_functions(runtime)
    for name, signature in stubs.items():
        if isinstance(signature, dict):
            for method, method_signature in signature.items():
                doc = getattr(getattr(runtime, name), method).__doc__
                assert doc.splitlines()[0] == method_signature
        else:
            assert getattr(runtime, name).__doc__.splitlines()[0] == signature
