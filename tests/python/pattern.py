# SPDX-License-Identifier: Apache-2.0
"""kivsim's synthetic pattern, derived here on its own: every byte a
function of its address, so any read of the byte space can be checked."""
_M = (1 << 64) - 1


def _mix(x):
    x = (x + 0x9E3779B97F4A7C15) & _M
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _M
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _M
    return x ^ (x >> 31)


def byte_space(addr, count):
    """Bytes addr .. addr+count-1 of the space read with unit size 1."""
    out = bytearray()
    for a in range(addr, addr + count):
        lba, off = divmod(a, 512)
        out.append((_mix(lba * 64 + off // 8) >> (8 * (off % 8))) & 0xFF)
    return bytes(out)
