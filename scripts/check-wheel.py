"""The gates of `make wheels`: fails unless a repaired wheel (or, with
--modules, a build tree) is exactly what a glibc 2.17 machine can load.

  check-wheel.py WHEEL ARCH            wheel: tag, glibc versions, Python ABI, exports
  check-wheel.py --modules DIR ARCH PYVER   the modules of a build tree (the ABI gate for 3.12 only)

- `auditwheel show` gives exactly the manylinux_2_17 tag for ARCH;
- no module needs a glibc symbol version newer than GLIBC_2.17;
- every Python C-API symbol a module leaves undefined is a dynamic symbol of
  CPython 3.12's x86-64 libpython (the interpreter this runs with), so a
  module compiled against the wrong headers fails here, not on import;
- each module exports its PyInit_ entry point and nothing else.
"""

from __future__ import annotations

import re
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

GLIBC_MAX = (2, 17)
MODULES = ("foundation", "trimvault")
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}


def dynamic_symbols(path: Path) -> list[tuple[str, str, str]]:
    """(name with version, binding, section index) of every dynamic symbol."""
    out = subprocess.run(
        ["readelf", "--dyn-syms", "-W", str(path)], capture_output=True, text=True, check=True
    )
    symbols = []
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[0][:-1].isdigit():
            symbols.append((fields[7], fields[4], fields[6]))
    return symbols


def libpython_api() -> set[str]:
    """The dynamic symbols CPython 3.12 defines (its libpython, or the
    interpreter itself when it is linked statically)."""
    assert sys.version_info[:2] == (3, 12), "the ABI gate reads CPython 3.12's own symbols"
    libdir = sysconfig.get_config_var("LIBDIR")
    library = Path(libdir) / sysconfig.get_config_var("LDLIBRARY")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        library = Path(sys.executable).resolve()
    return {name.split("@")[0] for name, _, ndx in dynamic_symbols(library) if ndx != "UND"}


def check_module(so: Path, arch: str, api: set[str] | None) -> list[str]:
    faults = []
    header = subprocess.run(["readelf", "-h", str(so)], capture_output=True, text=True, check=True).stdout
    if MACHINES[arch] not in header:
        faults.append(f"{so.name}: not an {arch} ELF file")
    module = so.name.split(".")[0]
    for name, binding, ndx in dynamic_symbols(so):
        base, _, version = name.partition("@")
        version = version.lstrip("@")
        if ndx == "UND":
            match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", version)
            if match and tuple(map(int, match.groups())) > GLIBC_MAX:
                faults.append(f"{so.name}: {base} needs {version}")
            if api is not None and re.match(r"_?Py", base) and base not in api:
                faults.append(f"{so.name}: {base} is not part of CPython 3.12's ABI")
        elif binding in ("GLOBAL", "WEAK") and base != f"PyInit_{module}":
            faults.append(f"{so.name}: exports {name}")
    return faults


def main() -> int:
    args = sys.argv[1:]
    api: set[str] | None = libpython_api()
    faults: list[str] = []
    with tempfile.TemporaryDirectory() as tmp:
        if args[0] == "--modules":
            tree, arch, version = Path(args[1]), args[2], args[3].replace(".", "")
            modules = [next(tree.rglob(f"{m}.cpython-{version}-{arch}-linux-gnu.so")) for m in MODULES]
            label = str(tree)
            if version != "312":
                api = None  # a build for another interpreter: its own ABI, not 3.12's
        else:
            wheel, arch = Path(args[0]), args[1]
            label = wheel.name
            show = subprocess.run(
                [str(Path(sys.executable).parent / "auditwheel"), "show", str(wheel)],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            tags = re.findall(r'"(manylinux_\d+_\d+_\w+)"', " ".join(show.split()))
            if tags[:1] != [f"manylinux_2_17_{arch}"]:
                faults.append(f"auditwheel gives {tags[:1]}, not manylinux_2_17_{arch}:\n{show}")
            with zipfile.ZipFile(wheel) as z:
                z.extractall(tmp)
                names = z.namelist()
            libs = [n for n in names if ".libs/" in n]
            if libs:
                faults.append(f"bundles shared libraries instead of linking them statically: {libs}")
            modules = [
                next(Path(tmp).glob(f"{m}.cpython-312-{arch}-linux-gnu.so"), Path(tmp, m)) for m in MODULES
            ]
        for so in modules:
            if not so.is_file():
                faults.append(f"no {so.name} for {arch}")
                continue
            faults += check_module(so, arch, api)
    for fault in faults:
        print(f"error: {label}: {fault}", file=sys.stderr)
    if not faults:
        abi = "CPython 3.12 ABI, " if api is not None else ""
        print(f"{label}: {arch}, glibc <= 2.17, {abi}PyInit_ exports only")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
