"""Writes the type stubs of the extension modules from the modules as built.

    python scripts/generate_stubs.py            # rewrite stubs/*.pyi
    python scripts/generate_stubs.py --check    # fail (and show a diff) when stubs/ is stale

The stubs are generated with pybind11-stubgen and then kept in the repository, so
editors and type checkers see them without a build; the check keeps them honest.
"""
from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

MODULES = ("foundation", "trimvault")
STUBS_DIR = Path(__file__).resolve().parent.parent / "stubs"
HEADER = "# Generated from the built module by `make stubs`; do not edit by hand.\n"

# Names that the binding signatures spell in their native form, because the
# type was registered after the function that uses it.
NATIVE_NAMES = {
    "oxlet::trimvault::CalibrationType": "CalibrationType",
}


# A fixed-size Eigen property, as stubgen spells it. Reading it gives a numpy
# array; assigning takes anything numpy turns into one of the right shape.
EIGEN_PROPERTY = re.compile(r"^(?P<indent>\s*)(?P<name>\w+): numpy\.ndarray\[numpy\.(?P<dtype>\w+)\[[\d, ]+\]\]$",
                            re.MULTILINE)
EIGEN_PROPERTY_STUB = """\
{indent}@property
{indent}def {name}(self) -> numpy.typing.NDArray[numpy.{dtype}]:
{indent}    ...
{indent}@{name}.setter
{indent}def {name}(self, value: numpy.typing.ArrayLike) -> None:
{indent}    ..."""


def _tidy(text: str) -> str:
    for native, python in NATIVE_NAMES.items():
        text = text.replace(native, python)
    text, eigen_properties = EIGEN_PROPERTY.subn(
        lambda m: EIGEN_PROPERTY_STUB.format(**m.groupdict()), text)
    if eigen_properties:
        text = text.replace("import numpy\n", "import numpy\nimport numpy.typing\n", 1)
    # The modules define no __all__ at run time; a stub that declares one
    # would claim a star-import contract the module does not have.
    text = re.sub(r"^__all__: list\[str\] = .*\n", "", text, flags=re.MULTILINE)
    return HEADER + text


def generate(out_dir: Path) -> dict[str, str]:
    """Generates the stubs into out_dir and returns them by module name."""
    with tempfile.TemporaryDirectory() as raw:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "--exit-code",
             "--ignore-invalid-expressions", "|".join(re.escape(n) for n in NATIVE_NAMES),
             "--print-invalid-expressions-as-is", "--output-dir", raw, *MODULES],
            check=True)
        stubs = {m: _tidy((Path(raw) / f"{m}.pyi").read_text()) for m in MODULES}
    out_dir.mkdir(parents=True, exist_ok=True)
    for module, text in stubs.items():
        path = out_dir / f"{module}.pyi"
        # Untouched when unchanged, so make does not reinstall for nothing.
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
    return stubs


def check(stubs_dir: Path) -> int:
    with tempfile.TemporaryDirectory() as fresh:
        stubs = generate(Path(fresh))
    stale = 0
    for module, text in stubs.items():
        kept = stubs_dir / f"{module}.pyi"
        old = kept.read_text() if kept.exists() else ""
        if old != text:
            stale += 1
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(keepends=True), text.splitlines(keepends=True),
                f"{kept} (kept)", f"{module} (built)"))
    if stale:
        print(f"\n{stale} stub file(s) differ from the built modules; run `make stubs`.")
    return 1 if stale else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the kept stubs instead of writing them")
    parser.add_argument("--stubs-dir", type=Path, default=STUBS_DIR,
                        help="where the kept stubs are (default: stubs/)")
    args = parser.parse_args()
    if args.check:
        return check(args.stubs_dir)
    before = {m: (args.stubs_dir / f"{m}.pyi").stat().st_mtime_ns
              for m in MODULES if (args.stubs_dir / f"{m}.pyi").exists()}
    generate(args.stubs_dir)
    if not (args.stubs_dir / "py.typed").exists():
        (args.stubs_dir / "py.typed").touch()
    for m in MODULES:
        path = args.stubs_dir / f"{m}.pyi"
        print(f"{path}: {'unchanged' if before.get(m) == path.stat().st_mtime_ns else 'rewritten'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
