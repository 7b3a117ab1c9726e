# SPDX-License-Identifier: Apache-2.0
"""Helpers of bench/proof-table.sh: kivsim's pattern as a file, and a read
through the Python binding that says what it handed out.

    proof_read.py pattern LBA COUNT FILE   write the pattern of those units to FILE
    proof_read.py read LBA COUNT           "units N exact E error TEXT"

The read runs where the script runs it: in a private network namespace, the
library bound to 127.0.0.1 (KIVAPI_REGISTRY_ROOT), KIVAPI_LIBRARY naming it.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

MASK = (1 << 64) - 1


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def pattern(lba, count):
    """kivsim's synthetic image: word w of unit u is mix(u * 64 + w)."""
    out = bytearray()
    for u in range(lba, lba + count):
        for w in range(64):
            out += mix(u * 64 + w).to_bytes(8, "little")
    return bytes(out)


def read(lba, count):
    import kivapi
    units = exact = 0
    error = "none"
    with kivapi.open(trace="off") as kiv:
        kiv.connect(kiv.wait_for_units(1, timeout=3)[0])
        try:
            for block in kiv.read(lba, count, timeout=20):
                data = bytes(block.data)
                for i in range(block.unit_count):
                    exact += data[i * 512:(i + 1) * 512] == pattern(block.lba + i, 1)
                units += block.unit_count
        except kivapi.KivTimeout as e:
            error = f"timeout: {e}"
        except kivapi.KivError as e:
            error = f"{e}"
    print(f"units {units} exact {exact} error {error}")


if __name__ == "__main__":
    if sys.argv[1] == "pattern":
        pathlib.Path(sys.argv[4]).write_bytes(pattern(int(sys.argv[2]), int(sys.argv[3])))
    else:
        read(int(sys.argv[2]), int(sys.argv[3]))
