"""CPython 3.12's headers for a wheel of another target: a copy of the
headers of the interpreter that runs this (the machine's 3.12), whose
pyconfig.h has the sizes and alignments of the target's C types, measured
with the target's compiler, as CPython's configure measures them on the
target. The other headers are the same on every Linux target; pyconfig.h's
feature macros describe the interpreter's own build, which an extension
module does not see, except the x86-only assembler ones, dropped elsewhere.

  target_pyconfig.py OUT_DIR ARCH CC...

CC is the target's C compiler with its flags. Fails if pyconfig.h has a size
macro this does not know, so a new CPython is looked at before it is used;
for the machine's own architecture the result must equal the original, the
check of the measurement itself.
"""

from __future__ import annotations

import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

# Each size or alignment macro of pyconfig.h and the type it measures.
TYPES = {
    "SIZEOF_DOUBLE": "double",
    "SIZEOF_FLOAT": "float",
    "SIZEOF_FPOS_T": "fpos_t",
    "SIZEOF_INT": "int",
    "SIZEOF_LONG": "long",
    "SIZEOF_LONG_DOUBLE": "long double",
    "SIZEOF_LONG_LONG": "long long",
    "SIZEOF_OFF_T": "off_t",
    "SIZEOF_PID_T": "pid_t",
    "SIZEOF_PTHREAD_KEY_T": "pthread_key_t",
    "SIZEOF_PTHREAD_T": "pthread_t",
    "SIZEOF_SHORT": "short",
    "SIZEOF_SIZE_T": "size_t",
    "SIZEOF_TIME_T": "time_t",
    "SIZEOF_UINTPTR_T": "uintptr_t",
    "SIZEOF_VOID_P": "void *",
    "SIZEOF_WCHAR_T": "wchar_t",
    "SIZEOF__BOOL": "_Bool",
    "ALIGNOF_LONG": "long",
    "ALIGNOF_SIZE_T": "size_t",
    "ALIGNOF_MAX_ALIGN_T": "max_align_t",
}
X86_ONLY = ("HAVE_GCC_ASM_FOR_X64", "HAVE_GCC_ASM_FOR_X87")
PROBE_HEADERS = ("stddef.h", "stdint.h", "stdio.h", "time.h", "pthread.h", "sys/types.h", "wchar.h")


def measure(cc: list[str], names: list[str]) -> dict[str, int]:
    """Each macro's value for the target: an array of that many bytes, whose
    size the target's object file records."""
    source = "".join(f"#include <{h}>\n" for h in PROBE_HEADERS)
    for name in names:
        op = "sizeof" if name.startswith("SIZEOF") else "_Alignof"
        source += f"char probe_{name}[{op}({TYPES[name]})];\n"
    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "probe.c").write_text(source)
        # pyconfig.h's own definition, as every user of Python.h sees it.
        flags = ["-D_FILE_OFFSET_BITS=64", "-c", "probe.c", "-o", "probe.o"]
        subprocess.run([*cc, *flags], cwd=tmp, check=True)
        symbols = subprocess.run(
            ["readelf", "-s", "-W", "probe.o"], cwd=tmp, capture_output=True, text=True, check=True
        ).stdout
    sizes = {
        m[2]: int(m[1]) for m in re.finditer(r"\s(\d+)\s+OBJECT\s+\w+\s+\w+\s+\S+\s+probe_(\w+)", symbols)
    }
    sizes = {name: int(re.match(r"\d+", str(size)).group()) for name, size in sizes.items()}
    missing = set(names) - set(sizes)
    if missing:
        sys.exit(f"error: no measurement of {sorted(missing)}")
    return sizes


def main() -> int:
    out, arch, cc = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    include = Path(sysconfig.get_paths()["include"])
    text = (include / "pyconfig.h").read_text()
    names = re.findall(r"^#define ((?:SIZEOF|ALIGNOF)_\w+) \d+$", text, re.M)
    unknown = set(names) - set(TYPES)
    if unknown:
        sys.exit(f"error: pyconfig.h has size macros this does not measure: {sorted(unknown)}")
    sizes = measure(cc, names)
    for name, size in sizes.items():
        text = re.sub(rf"^#define {name} \d+$", f"#define {name} {size}", text, flags=re.M)
    if arch != "x86_64":
        for name in X86_ONLY:
            text = re.sub(rf"^#define {name} 1$", f"/* #undef {name} */", text, flags=re.M)
    # configure's rule: an off_t wider than long needs the 64-bit calls.
    large = "#define HAVE_LARGEFILE_SUPPORT 1"
    wanted = sizes["SIZEOF_OFF_T"] > sizes["SIZEOF_LONG"]
    text = re.sub(
        r"^/\* #undef HAVE_LARGEFILE_SUPPORT \*/$|^#define HAVE_LARGEFILE_SUPPORT 1$",
        large if wanted else "/* #undef HAVE_LARGEFILE_SUPPORT */",
        text,
        flags=re.M,
    )
    if arch == platform.machine() and text != (include / "pyconfig.h").read_text():
        sys.exit("error: the measured pyconfig.h differs from the machine's own")
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(include, out)
    (out / "pyconfig.h").write_text(text)
    print(f"{out}: CPython 3.12's headers for {arch}: " + ", ".join(f"{n} {sizes[n]}" for n in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
