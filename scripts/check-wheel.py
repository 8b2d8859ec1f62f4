"""The gates of `make wheels`: fails unless a repaired wheel (or, with
--modules, a build tree) is exactly what a glibc 2.17 machine can load.

  check-wheel.py WHEEL ARCH [OBJECT_DIR...]   wheel: tag, glibc versions, Python ABI, exports
  check-wheel.py --modules DIR ARCH PYVER [OBJECT_DIR...]
                                          the modules of build tree DIR (the ABI gate for 3.12 only)
  check-wheel.py --objects DIR...         the file-offset gate alone, on any 32-bit build's objects

- `auditwheel show` gives exactly the manylinux_2_17 tag for ARCH;
- no module needs a glibc symbol version newer than GLIBC_2.17;
- every Python C-API symbol a module leaves undefined is a dynamic symbol of
  CPython 3.12's x86-64 libpython (the interpreter this runs with), so a
  module compiled against the wrong headers fails here, not on import;
- each module exports its PyInit_ entry point and nothing else;
- for a 32-bit target, no object compiled for the modules (in the build
  trees and dependency prefixes named after ARCH or PYVER) calls a file
  function of glibc's with a 32-bit offset or size (open, lseek, fstat, mmap
  and the like rather than their 64-bit forms): all were built with
  _FILE_OFFSET_BITS=64, so sizes and offsets of logs and journals past 2 GiB
  are right. The modules themselves are not judged so: zig compiles its own
  libc++ (std::filesystem, the file streams) without it, which the modules
  use on the calibration file and project markers, never on a log or journal;
- an armv7l module is built for the baseline its tag promises: ARMv7-A, hard
  float, floating point no wider than VFPv3-D16, no NEON.

ARCH is a target of scripts/arch.sh, which gives its ELF machine and the
triplet of its module file names.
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
# glibc's functions whose off_t, ino_t or struct stat is 32 bits wide in a
# 32-bit build without _FILE_OFFSET_BITS=64 (each has a ...64 twin).
SHORT_OFFSET_CALLS = {
    "open",
    "openat",
    "creat",
    "lseek",
    "pread",
    "pwrite",
    "ftruncate",
    "truncate",
    "mmap",
    "fstat",
    "stat",
    "lstat",
    "fstatat",
    "__fxstat",
    "__xstat",
    "__lxstat",
    "__fxstatat",
    "fopen",
    "freopen",
    "fseeko",
    "ftello",
    "fgetpos",
    "fsetpos",
    "tmpfile",
    "readdir",
    "statfs",
    "fstatfs",
    "statvfs",
    "fstatvfs",
    "posix_fallocate",
    "fallocate",
    "getrlimit",
    "sendfile",
    "preadv",
    "pwritev",
    "lockf",
    "glob",
    "scandir",
    "alphasort",
    "getdents",
}
# What readelf -A must say of an armv7l module, and what it must not.
ARMV7L_ATTRIBUTES = (
    "Tag_CPU_arch: v7",
    "Tag_CPU_arch_profile: Application",
    "Tag_ABI_VFP_args: VFP registers",
)
ARMV7L_FP = ("VFPv2", "VFPv3-D16")
ROOT = Path(__file__).resolve().parent.parent


def arch_facts(arch: str) -> dict[str, str]:
    """arch_elf and arch_triplet of scripts/arch.sh for ARCH."""
    script = f'source {ROOT}/scripts/arch.sh && arch_info "$1" && printf "%s\\n" "$arch_elf" "$arch_triplet"'
    out = subprocess.run(["bash", "-c", script, "-", arch], capture_output=True, text=True, check=True)
    elf, triplet = out.stdout.splitlines()
    return {"elf": elf, "triplet": triplet}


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


def armv7l_faults(so: Path) -> list[str]:
    attributes = subprocess.run(["readelf", "-A", str(so)], capture_output=True, text=True, check=True).stdout
    faults = [f"{so.name}: no {a}" for a in ARMV7L_ATTRIBUTES if a not in attributes]
    fp = re.search(r"Tag_FP_arch: (\S+)", attributes)
    if fp is None or fp.group(1) not in ARMV7L_FP:
        faults.append(f"{so.name}: needs floating point {fp and fp.group(1)}, more than VFPv3-D16")
    if "Tag_Advanced_SIMD_arch" in attributes:
        faults.append(f"{so.name}: needs NEON")
    return faults


def short_offset_faults(dirs: list[Path]) -> list[str]:
    """Objects and static libraries under `dirs` that call a 32-bit-offset function."""
    faults = []
    objects = [f for d in dirs for f in sorted(d.rglob("*")) if f.suffix in (".o", ".a") and f.is_file()]
    if not objects:
        return [f"no objects under {[str(d) for d in dirs]} to check the file offsets of"]
    for obj in objects:
        out = subprocess.run(
            ["readelf", "-s", "-W", str(obj)], capture_output=True, text=True, check=True
        ).stdout
        called = {line.split()[-1] for line in out.splitlines() if " UND " in line and line.split()[-1]}
        for name in sorted(called & SHORT_OFFSET_CALLS):
            faults.append(f"{obj}: calls {name}, with a 32-bit offset (no _FILE_OFFSET_BITS=64)")
    return faults


def check_module(so: Path, arch: str, api: set[str] | None) -> list[str]:
    faults = []
    header = subprocess.run(["readelf", "-h", str(so)], capture_output=True, text=True, check=True).stdout
    if f"Machine:                           {arch_facts(arch)['elf']}" not in header:
        faults.append(f"{so.name}: not an {arch} ELF file")
    if arch == "armv7l":
        faults += armv7l_faults(so)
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
    if args[0] == "--objects":
        faults = short_offset_faults(list(map(Path, args[1:])))
        for fault in faults:
            print(f"error: {fault}", file=sys.stderr)
        if not faults:
            print(f"{' '.join(args[1:])}: 64-bit file offsets")
        return 1 if faults else 0
    with tempfile.TemporaryDirectory() as tmp:
        if args[0] == "--modules":
            tree, arch, version = Path(args[1]), args[2], args[3].replace(".", "")
            object_dirs = [tree, *map(Path, args[4:])]
            triplet = arch_facts(arch)["triplet"]
            modules = [next(tree.rglob(f"{m}.cpython-{version}-{triplet}.so")) for m in MODULES]
            label = str(tree)
            if version != "312":
                api = None  # a build for another interpreter: its own ABI, not 3.12's
        else:
            wheel, arch = Path(args[0]), args[1]
            object_dirs = list(map(Path, args[2:]))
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
                next(Path(tmp).glob(f"{m}.cpython-312-{arch_facts(arch)['triplet']}.so"), Path(tmp, m))
                for m in MODULES
            ]
        for so in modules:
            if not so.is_file():
                faults.append(f"no {so.name} for {arch}")
                continue
            faults += check_module(so, arch, api)
        if (
            "ELF32"
            in subprocess.run(["readelf", "-h", str(modules[0])], capture_output=True, text=True).stdout
        ):
            faults += short_offset_faults(object_dirs)
    for fault in faults:
        print(f"error: {label}: {fault}", file=sys.stderr)
    if not faults:
        abi = "CPython 3.12 ABI, " if api is not None else ""
        extra = ", 64-bit file offsets, ARMv7-A VFPv3-D16 without NEON" if arch == "armv7l" else ""
        print(f"{label}: {arch}, glibc <= 2.17, {abi}PyInit_ exports only{extra}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
