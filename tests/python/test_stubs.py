"""The kept type stubs describe the modules as built, and type checkers use them."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from conftest import FreshPython

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs"
sys.path.insert(0, str(ROOT / "scripts"))
from generate_stubs import MODULES, UndocumentedError, _document  # noqa: E402


def _env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env.update(extra)
    return env


def _regenerate_check(stubs_dir: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [
            sys.executable,
            str(ROOT / "scripts" / "generate_stubs.py"),
            "--check",
            "--stubs-dir",
            str(stubs_dir),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )


def _stubtest(stubs_dir: Path, cwd: Path) -> list[str]:
    """stubtest's findings, one line each, less the one it always reports for
    pybind11 classes (their metaclass is pybind11's, which no stub can name)."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", *MODULES],
        cwd=cwd,
        env=_env(MYPYPATH=str(stubs_dir)),
        capture_output=True,
        text=True,
        timeout=300,
    )
    findings = [
        line
        for line in result.stdout.splitlines()
        if line.strip() and not line.endswith("is inconsistent, metaclass differs")
    ]
    if result.returncode not in (0, 1):
        findings.append(f"stubtest failed to run: {result.stderr}")
    return findings


def test_kept_stubs_equal_freshly_generated_ones() -> None:
    result = _regenerate_check(STUBS)
    assert result.returncode == 0, "stubs are stale, run `make stubs`:\n" + result.stdout + result.stderr


def test_stubtest_finds_no_difference_from_the_modules(tmp_path: Path) -> None:
    assert _stubtest(STUBS, tmp_path) == []


def test_drifted_stubs_are_caught(tmp_path: Path) -> None:
    drifted = tmp_path / "stubs"
    shutil.copytree(STUBS, drifted)
    stub = drifted / "foundation.pyi"
    text = stub.read_text()
    assert "def update(self, error: float, dt: float) -> float:" in text
    stub.write_text(
        text.replace(
            "def update(self, error: float, dt: float) -> float:", "def update(self, error: float) -> float:"
        )
        + "def not_bound_anywhere() -> None:\n    ...\n"
    )

    check = _regenerate_check(drifted)
    assert check.returncode == 1
    assert "-    def update(self, error: float) -> float:" in check.stdout
    assert "not_bound_anywhere" in check.stdout
    assert any("foundation.not_bound_anywhere" in f for f in _stubtest(drifted, tmp_path))


def _undocumented(tree: ast.Module, owner: str = "") -> list[str]:
    """Classes, functions and annotated names of a stub without a docstring
    (for a name: a string right after its annotation)."""
    found = []
    body = tree.body
    for i, node in enumerate(body):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            if ast.get_docstring(node) is None:
                found.append(owner + node.name)
            if isinstance(node, ast.ClassDef):
                found += _undocumented(node, f"{owner}{node.name}.")  # type: ignore[arg-type]
        elif isinstance(node, ast.AnnAssign):
            after = body[i + 1] if i + 1 < len(body) else None
            if not (
                isinstance(after, ast.Expr)
                and isinstance(after.value, ast.Constant)
                and isinstance(after.value.value, str)
            ):
                found.append(owner + ast.unparse(node.target))
    return found


@pytest.mark.parametrize("module", MODULES)
def test_every_class_method_and_property_of_the_stubs_has_a_docstring(module: str) -> None:
    tree = ast.parse((STUBS / f"{module}.pyi").read_text())
    assert _undocumented(tree) == []
    # Units are part of the explanation where a quantity has them.
    text = (STUBS / f"{module}.pyi").read_text()
    if module == "foundation":
        for unit in ("seconds", "volts", "rad/s", "rad/s^2", "metres", "radians"):
            assert unit in text, unit


def test_generation_fails_on_undocumented_bindings_and_on_docs_of_nothing() -> None:
    # As stubgen writes a class bound without docstrings; everything else of
    # the module is missing, so its docstrings document nothing.
    stub = "class Gripper:\n    force: float\n    def close(self) -> None:\n        ...\n"
    with pytest.raises(UndocumentedError) as failure:
        _document("foundation", stub)
    message = str(failure.value)
    assert "foundation.Gripper, foundation.Gripper.force, foundation.Gripper.close" in message
    assert "PidController.update" in message


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    # Shared, so that numpy's stubs are analysed once per session, not per case.
    return tmp_path_factory.mktemp("mypy-cache")


def _mypy_strict(cache: Path, cwd: Path, *files: str) -> subprocess.CompletedProcess[str]:
    # Run away from the repository so that nothing but the installed stubs can answer.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *files],
        cwd=cwd,
        env=_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_typed_example_passes_mypy_strict_with_the_installed_stubs(
    mypy_cache: Path, tmp_path: Path, fresh_python: FreshPython
) -> None:
    # Where mypy looks: this interpreter's site-packages (the modules imported
    # here may come from elsewhere, such as a sanitizer build on PYTHONPATH).
    site = Path(sysconfig.get_paths()["platlib"])
    for name in (*(f"{m}.pyi" for m in MODULES), *(f"{m}-stubs/__init__.pyi" for m in MODULES), "py.typed"):
        assert (site / name).is_file(), f"{name} is not installed beside the modules"
    shutil.copy(ROOT / "examples" / "typed_usage.py", tmp_path)
    result = _mypy_strict(mypy_cache, tmp_path, "typed_usage.py")
    assert result.returncode == 0, result.stdout + result.stderr
    # What the stubs let through must also run.
    run = fresh_python.run(tmp_path / "typed_usage.py", cwd=tmp_path)
    assert "IR thresholds white=0.80 black=0.20" in run.stdout


@pytest.mark.parametrize(
    "code, complaint",
    [
        (
            "import foundation\nfoundation.PidController().update('fast', 0.1)\n",
            'Argument 1 to "update" of "PidController" has incompatible type "str"',
        ),
        ("import foundation\nfoundation.set_global_level(2)\n", 'incompatible type "int"; expected "Level"'),
        (
            "import trimvault\nx: str = trimvault.get_readings(trimvault.IR_SENSOR)\n",
            'expression has type "list[float]", variable has type "str"',
        ),
        (
            "import foundation\nfoundation.PidController().integral = 1.0\n",
            'Property "integral" defined in "PidController" is read-only',
        ),
    ],
)
def test_mypy_rejects_misuse(mypy_cache: Path, tmp_path: Path, code: str, complaint: str) -> None:
    (tmp_path / "misuse.py").write_text(code)
    result = _mypy_strict(mypy_cache, tmp_path, "misuse.py")
    assert result.returncode == 1 and complaint in result.stdout, result.stdout
