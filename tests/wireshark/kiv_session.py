# SPDX-License-Identifier: Apache-2.0
"""The host side of the captured session: discovery, a read, a write of
three chunks, the summary map and a cancelled read, through the Python
binding. Run inside the capture's namespace, with KIVAPI_REGISTRY_ROOT and
KIVAPI_LIBRARY set."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import kivapi  # noqa: E402

READ_LBA, READ_UNITS = 0, 8
WRITE_LBA = 100
WRITE_DATA = bytes((i * 13 + 5) & 0xFF for i in range(5 * 512))  # chunks of 2, 2 and 1 units


def main():
    with kivapi.open() as kiv:
        kiv.connect(kiv.wait_for_units(1)[0])
        list(kiv.read(READ_LBA, READ_UNITS))
        kiv.write(WRITE_LBA, WRITE_DATA)
        kiv.summary_map()
        # Leaving a long read after its first block cancels it.
        blocks = kiv.read(0, 100000)
        next(blocks)
        time.sleep(0.1)  # the timer's status poll goes out while the read runs
        blocks.close()
        time.sleep(0.3)  # the unit's answer to the cancel
        if kiv.status() != kivapi.STATUS_CANCELLED:
            sys.exit(f"status after the cancel: {kiv.status()}")


if __name__ == "__main__":
    main()
