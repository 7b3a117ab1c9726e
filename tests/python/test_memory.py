# SPDX-License-Identifier: Apache-2.0
"""The host's memory stays flat: a read whose caller is slower than the wire
does not let the library's queue take in the whole read, and writes do not
leave their buffers behind for the garbage collector."""
import gc
import time

import pytest

from conftest import pick

MIB = 1 << 20


def _rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / MIB


def _reset_peak():
    # Linux: writing 5 to clear_refs starts the peak (VmHWM) anew.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


@pytest.fixture
def big_unit(kiv):
    return pick(kiv, "BIG")


def test_a_slow_consumer_of_a_1_gib_read_stays_small(kiv, big_unit):
    units = 2 * MIB  # 1 GiB of 512-byte units
    gc.collect()
    before = _rss_mib()
    peak_reset = _reset_peak()
    highest = before
    blocks = got = 0
    expected = 0
    # The caller stops twice, each time longer than the wire takes to bring
    # a few hundred MiB: a read asked for in one request would pile that up
    # in the library's queue.
    pauses = {1: 1.5, 8192: 1.0}
    for block in kiv.read(0, units, timeout=60):
        assert block.lba == expected
        expected += block.unit_count
        got += block.unit_count
        blocks += 1
        if blocks in pauses:
            time.sleep(pauses[blocks])
            highest = max(highest, _rss_mib())
        elif blocks % 256 == 0:
            highest = max(highest, _rss_mib())
    assert got == units
    assert kiv.status() == 0
    peak = _peak_mib() if peak_reset else highest
    print(f"1 GiB read, slow consumer: resident {before:.1f} MiB before, {peak:.1f} MiB at the peak")
    # One request's worth of blocks (16 MiB), with room for the allocator.
    assert peak - before < 40, f"resident {before:.1f} MiB before, {peak:.1f} at the peak"


def test_repeated_writes_leave_no_buffers_behind(kiv, big_unit):
    data = bytes(range(256)) * (2 * MIB // 256)
    kiv.write(3 * MIB, data)
    gc.collect()
    gc.disable()  # what the collector would free is the fault looked for
    try:
        before = _rss_mib()
        for i in range(16):
            kiv.write(3 * MIB, bytearray(data) if i % 2 else data)
        after = _rss_mib()
        print(f"16 writes of 2 MiB: resident {before:.1f} MiB before, {after:.1f} MiB after")
    finally:
        gc.enable()
    # 32 MiB went through; a buffer kept per write would show as that much.
    assert after - before < 12, f"resident {before:.1f} MiB before 16 writes, {after:.1f} after"
