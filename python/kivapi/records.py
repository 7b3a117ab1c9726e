# SPDX-License-Identifier: Apache-2.0
"""The library's records, laid out exactly as KivAPI.h declares them."""
import ctypes

KIV_BLOCK_DATA_SIZE = 65536
KIV_BLOCK_STATUS_COUNT = 128


class KivInfo(ctypes.Structure):
    """The 654-byte unit record, as the unit announced it."""

    _pack_ = 1
    _fields_ = [
        ("szKivStr1", ctypes.c_char * 17),
        ("szKivStr2", ctypes.c_char * 33),
        ("szSourceStr1", ctypes.c_char * 41),
        ("szSourceStr2", ctypes.c_char * 541),
        ("wM1", ctypes.c_uint16),
        ("bM2", ctypes.c_uint8),
        ("wKivVersion", ctypes.c_uint16),
        ("dwZek", ctypes.c_uint32),
        ("dwKivTerminal", ctypes.c_uint32),
        ("bM3", ctypes.c_uint8),
        ("abUnitData", ctypes.c_uint8 * 8),
    ]


class MapSumEl(ctypes.Structure):
    """One summary map entry; a qValue of 0 ends the list."""

    _pack_ = 1
    _fields_ = [("qValue", ctypes.c_int64), ("bType", ctypes.c_uint8)]


class KivDataBlock(ctypes.Structure):
    """A block of read data: units with consecutive addresses from qStartLba.
    Natural alignment gives the header's layout (the record is aligned to 8)."""

    _fields_ = [
        ("qStartLba", ctypes.c_int64),
        ("qUnitCount", ctypes.c_int64),
        ("dwUnitSize", ctypes.c_uint32),
        ("abStatus", ctypes.c_uint8 * KIV_BLOCK_STATUS_COUNT),
        ("abData", ctypes.c_uint8 * KIV_BLOCK_DATA_SIZE),
        ("abReserved", ctypes.c_uint8 * 4),
    ]


def _check_layout():
    # The host reads these records in the library's memory: a layout that
    # differs from the header's would read the wrong bytes, so refuse to load.
    expected = [
        (ctypes.sizeof(KivInfo), 654),
        (KivInfo.wKivVersion.offset, 635),
        (KivInfo.bM3.offset, 645),
        (KivInfo.abUnitData.offset, 646),
        (ctypes.sizeof(MapSumEl), 9),
        (ctypes.sizeof(KivDataBlock), 65688),
        (KivDataBlock.dwUnitSize.offset, 16),
        (KivDataBlock.abStatus.offset, 20),
        (KivDataBlock.abData.offset, 148),
    ]
    for got, want in expected:
        if got != want:
            raise ImportError(f"kivapi: record layout differs from KivAPI.h ({got} != {want})")


_check_layout()
