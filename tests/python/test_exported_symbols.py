"""Each module exports its PyInit_ entry point and nothing else: no typeinfo,
no template instances, nothing of the libraries linked into it, whichever
build is imported (development build, wheel, arm64 build under emulation)."""

from __future__ import annotations

import struct
from pathlib import Path

import pytest

import foundation
import trimvault

pytestmark = pytest.mark.emulated

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0


def defined_dynamic_symbols(path: Path) -> list[str]:
    """Names of the non-local symbols an ELF64 little-endian file defines in
    its dynamic symbol table (what `nm -D --defined-only` lists)."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF file"
    shoff, shentsize, shnum = struct.unpack_from("<Q", data, 0x28)[0], *struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    (dynsym,) = [s for s in sections if s[1] == SHT_DYNSYM]
    strtab = sections[dynsym[6]]
    names = []
    for offset in range(dynsym[4], dynsym[4] + dynsym[5], dynsym[9]):
        st_name, st_info, _other, st_shndx = struct.unpack_from("<IBBH", data, offset)
        if st_shndx != SHN_UNDEF and st_info >> 4 != STB_LOCAL:
            start = strtab[4] + st_name
            names.append(data[start : data.index(b"\0", start)].decode())
    return names


@pytest.mark.parametrize("module", [foundation, trimvault], ids=lambda m: m.__name__)
def test_the_entry_point_is_the_only_exported_symbol(module):
    assert defined_dynamic_symbols(Path(module.__file__)) == [f"PyInit_{module.__name__}"]
