"""Writes the type stubs of the extension modules from the modules as built.

    python scripts/generate_stubs.py            # rewrite stubs/*.pyi
    python scripts/generate_stubs.py --check    # fail (and show a diff) when stubs/ is stale

The stubs are generated with pybind11-stubgen and then kept in the repository, so
editors and type checkers see them without a build; the check keeps them honest.
The bound classes, methods and properties have no docstrings at run time; the
stubs get theirs from stub_docs.py, and every one must have one.
"""

from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stub_docs import DOCS  # noqa: E402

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
EIGEN_PROPERTY = re.compile(
    r"^(?P<indent>\s*)(?P<name>\w+): numpy\.ndarray\[numpy\.(?P<dtype>\w+)\[[\d, ]+\]\]$", re.MULTILINE
)
EIGEN_PROPERTY_STUB = """\
{indent}@property
{indent}def {name}(self) -> numpy.typing.NDArray[numpy.{dtype}]:
{indent}    ...
{indent}@{name}.setter
{indent}def {name}(self, value: numpy.typing.ArrayLike) -> None:
{indent}    ..."""


class UndocumentedError(Exception):
    pass


def _docstring(text: str, indent: str) -> list[str]:
    width = 100 - len(indent)
    if "\n" not in text and len(text) + 6 <= width:
        return [f'{indent}"""{text}"""']
    lines: list[str] = []
    for paragraph in text.split("\n\n"):
        if lines:
            lines.append("")
        lines.extend(textwrap.wrap(paragraph, width, break_on_hyphens=False))
    lines[0] = '"""' + lines[0]
    return [f"{indent}{line}" if line else "" for line in lines] + [f'{indent}"""']


def _skip_docstring(lines: list[str], i: int) -> int:
    """Index of the first line after a docstring that starts at lines[i], or i if none does."""
    if i >= len(lines) or not lines[i].strip().startswith('"""'):
        return i
    first = lines[i].strip()
    if first != '"""' and first.endswith('"""'):
        return i + 1
    j = i + 1
    while lines[j].strip() != '"""':
        j += 1
    return j + 1


def _document(module: str, text: str) -> str:
    """Puts the docstrings of stub_docs.py into a generated stub. Raises
    UndocumentedError naming every class, method or property left without one,
    and every docstring that documents nothing."""
    docs = DOCS[module]
    used: set[str] = set()
    overloads_seen: dict[str, int] = {}
    missing: list[str] = []

    def lookup(cls: str, name: str, setter: bool = False) -> str | None:
        for key in (f"{cls}.{name}" + ("=" if setter else ""), *(() if setter else (f"*.{name}",))):
            if key in docs:
                used.add(key)
                value = docs[key]
                if isinstance(value, list):
                    n = overloads_seen.get(key, 0)
                    overloads_seen[key] = n + 1
                    value = value[n] if n < len(value) else None
                    if value is None:
                        break
                return value.format(cls=cls)
        missing.append(f"{module}.{cls}.{name}" + (" (setter)" if setter else ""))
        return None

    lines = text.splitlines()
    out: list[str] = []
    cls = ""
    decorators: list[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        indent = line[: len(line) - len(line.lstrip())]
        if line.startswith("class "):
            cls = re.match(r"class (\w+)", line)[1]
            out.append(line)
            end = _skip_docstring(lines, i + 1)
            if cls in docs:
                used.add(cls)
                out.extend(_docstring(docs[cls], "    "))
            elif end == i + 1:
                missing.append(f"{module}.{cls}")
            else:
                out.extend(lines[i + 1 : end])
            i = end
            continue
        if stripped.startswith('"""'):  # a docstring the module has at run time: kept
            end = _skip_docstring(lines, i)
            out.extend(lines[i:end])
            i = end
            continue
        if stripped.startswith("@"):
            decorators.append(stripped)
            out.append(line)
            i += 1
            continue
        def_match = re.match(r"def (\w+)\(", stripped)
        if def_match:
            name = def_match[1]
            owner = cls if indent else "module"
            setter = any(d == f"@{name}.setter" for d in decorators)
            decorators = []
            out.append(line)
            body = lines[i + 1] if i + 1 < len(lines) else ""
            if body.strip() == "...":
                doc = lookup(owner, name, setter)
                if doc is not None:
                    out.extend(_docstring(doc, indent + "    "))
                i += 2
            else:
                i += 1
            continue
        decorators = []
        attribute = re.match(r"(\w+): ", stripped)
        if attribute:
            owner = cls if indent else "module"
            out.append(line)
            doc = lookup(owner, attribute[1])
            if doc is not None:
                out.extend(_docstring(doc, indent))
            i += 1
            continue
        out.append(line)
        i += 1
    stale = sorted(k for k in docs if not k.startswith("*.") and k not in used)
    if missing or stale:
        raise UndocumentedError(
            f"{module}: "
            + "; ".join(
                ([f"no docstring in stub_docs.py for {', '.join(missing)}"] if missing else [])
                + ([f"stub_docs.py documents what the stub lacks: {', '.join(stale)}"] if stale else [])
            )
        )
    return "\n".join(out) + "\n"


def _tidy(text: str) -> str:
    for native, python in NATIVE_NAMES.items():
        text = text.replace(native, python)
    text, eigen_properties = EIGEN_PROPERTY.subn(lambda m: EIGEN_PROPERTY_STUB.format(**m.groupdict()), text)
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
            [
                sys.executable,
                "-m",
                "pybind11_stubgen",
                "--exit-code",
                "--ignore-invalid-expressions",
                "|".join(re.escape(n) for n in NATIVE_NAMES),
                "--print-invalid-expressions-as-is",
                "--output-dir",
                raw,
                *MODULES,
            ],
            check=True,
        )
        stubs = {m: _document(m, _tidy((Path(raw) / f"{m}.pyi").read_text())) for m in MODULES}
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
            sys.stdout.writelines(
                difflib.unified_diff(
                    old.splitlines(keepends=True),
                    text.splitlines(keepends=True),
                    f"{kept} (kept)",
                    f"{module} (built)",
                )
            )
    if stale:
        print(f"\n{stale} stub file(s) differ from the built modules; run `make stubs`.")
    return 1 if stale else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="compare with the kept stubs instead of writing them"
    )
    parser.add_argument(
        "--stubs-dir", type=Path, default=STUBS_DIR, help="where the kept stubs are (default: stubs/)"
    )
    args = parser.parse_args()
    if args.check:
        return check(args.stubs_dir)
    before = {
        m: (args.stubs_dir / f"{m}.pyi").stat().st_mtime_ns
        for m in MODULES
        if (args.stubs_dir / f"{m}.pyi").exists()
    }
    generate(args.stubs_dir)
    if not (args.stubs_dir / "py.typed").exists():
        (args.stubs_dir / "py.typed").touch()
    for m in MODULES:
        path = args.stubs_dir / f"{m}.pyi"
        print(f"{path}: {'unchanged' if before.get(m) == path.stat().st_mtime_ns else 'rewritten'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
