# SPDX-License-Identifier: Apache-2.0
"""Units from the library's registry, and the blocks and map entries that
operations return, as plain Python objects."""
from dataclasses import dataclass, field


def _text(raw):
    # Texts end at their terminator or at the end of their space; the bytes
    # are 8-bit characters of the unit's own.
    return bytes(raw).split(b"\0", 1)[0].decode("latin-1")


@dataclass(frozen=True)
class Unit:
    """One unit of the registry: its index and the fields of its KivInfo
    record (``record`` holds the 654 bytes as announced)."""

    index: int
    kiv_str1: str
    kiv_str2: str
    source_str1: str
    source_str2: str
    m1: int
    m2: int
    kiv_version: int
    zek: int
    kiv_terminal: int
    m3: int
    unit_data: bytes
    record: bytes = field(repr=False)

    @classmethod
    def from_info(cls, index, info):
        return cls(index=index,
                   kiv_str1=_text(info.szKivStr1), kiv_str2=_text(info.szKivStr2),
                   source_str1=_text(info.szSourceStr1), source_str2=_text(info.szSourceStr2),
                   m1=info.wM1, m2=info.bM2, kiv_version=info.wKivVersion, zek=info.dwZek,
                   kiv_terminal=info.dwKivTerminal, m3=info.bM3, unit_data=bytes(info.abUnitData),
                   record=bytes(info))


@dataclass(frozen=True)
class Block:
    """Units read, with consecutive addresses from ``lba``. ``status`` holds
    one status byte per unit for units of 512 bytes or more (blocks of
    smaller units keep none: empty)."""

    lba: int
    unit_count: int
    unit_size: int
    data: bytes
    status: bytes

    @classmethod
    def copy_of(cls, rec):
        # The record lives in the library's queue and is freed once removed:
        # everything is copied out before that.
        count, size = rec.qUnitCount, rec.dwUnitSize
        data = bytes(memoryview(rec.abData)[: count * size])
        status = bytes(rec.abStatus[: min(count, len(rec.abStatus))]) if size >= 512 else b""
        return cls(lba=rec.qStartLba, unit_count=count, unit_size=size, data=data, status=status)


@dataclass(frozen=True)
class MapEntry:
    """One summary map entry."""

    type: int
    value: int
