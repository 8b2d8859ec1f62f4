"""Each module exports its PyInit_ entry point and nothing else: no typeinfo,
no template instances, nothing of the libraries linked into it, whichever
build is imported (development build, wheel, the ARM builds under emulation)."""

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


# Per ELF class (32 or 64 bits): where the section table's offset, entry
# size and count are, the layout of a section header, and the layout of a
# symbol with the places of its name, info and section index.
ELF_LAYOUTS = {
    1: ("<I", 0x20, 0x2E, "<IIIIIIIIII", "<IIIBBH", (0, 3, 5)),
    2: ("<Q", 0x28, 0x3A, "<IIQQQQIIQQ", "<IBBH", (0, 1, 3)),
}


def defined_dynamic_symbols(path: Path) -> list[str]:
    """Names of the non-local symbols a little-endian ELF file (32 or 64
    bits) defines in its dynamic symbol table (what `nm -D --defined-only`
    lists)."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] in ELF_LAYOUTS and data[5] == 1, "not a little-endian ELF file"
    offset_format, at_shoff, at_shentsize, section_format, symbol_format, fields = ELF_LAYOUTS[data[4]]
    shoff = struct.unpack_from(offset_format, data, at_shoff)[0]
    shentsize, shnum = struct.unpack_from("<HH", data, at_shentsize)
    sections = [struct.unpack_from(section_format, data, shoff + i * shentsize) for i in range(shnum)]
    (dynsym,) = [s for s in sections if s[1] == SHT_DYNSYM]
    strtab = sections[dynsym[6]]
    names = []
    for offset in range(dynsym[4], dynsym[4] + dynsym[5], dynsym[9]):
        symbol = struct.unpack_from(symbol_format, data, offset)
        st_name, st_info, st_shndx = (symbol[i] for i in fields)
        if st_shndx != SHN_UNDEF and st_info >> 4 != STB_LOCAL:
            start = strtab[4] + st_name
            names.append(data[start : data.index(b"\0", start)].decode())
    return names


@pytest.mark.parametrize("module", [foundation, trimvault], ids=lambda m: m.__name__)
def test_the_entry_point_is_the_only_exported_symbol(module):
    assert defined_dynamic_symbols(Path(module.__file__)) == [f"PyInit_{module.__name__}"]
