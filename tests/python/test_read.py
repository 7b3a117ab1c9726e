# SPDX-License-Identifier: Apache-2.0
"""Reads: blocks as they arrive, in order, with the unit's bytes; errors as
exceptions with the unit's result; cancel on leaving early or on time-out."""
import pytest

import kivapi
from conftest import BAD_CODE, BAD_COUNT, BAD_LBA, pick, wait_idle
from pattern import byte_space


@pytest.mark.parametrize("lba,count", [(0, 1), (0, 300), (77, 129), (4000, 96)])
def test_read_yields_the_units_in_order(kiv, main_unit, image, lba, count):
    blocks = list(kiv.read(lba, count))
    assert [b.lba for b in blocks] == [lba + 128 * i for i in range(len(blocks))]
    assert all(0 < b.unit_count <= 128 and b.unit_size == 512 for b in blocks)
    assert b"".join(b.data for b in blocks) == image[1][lba * 512:(lba + count) * 512]
    assert kiv.status() == 0


def test_read_of_single_bytes(kiv, main_unit):
    blocks = list(kiv.read(70000, 70000, unit_size=1))
    assert [(b.lba, b.unit_count) for b in blocks] == [(70000, 65536), (135536, 4464)]
    assert all(b.status == b"" for b in blocks)
    assert b"".join(b.data for b in blocks) == byte_space(70000, 70000)


def test_a_failed_read_raises_the_units_result_after_the_blocks_that_came(kiv, main_unit, image):
    got = []
    with pytest.raises(kivapi.KivError) as e:
        for block in kiv.read(BAD_LBA - 200, 400):
            got.append(block)
    assert e.value.code == BAD_CODE
    assert kiv.status() == BAD_CODE
    data = b"".join(b.data for b in got)
    # Whatever arrived is the unit's data from the first address on.
    assert data == image[1][(BAD_LBA - 200) * 512:(BAD_LBA - 200) * 512 + len(data)]


def test_leaving_a_read_early_cancels_it(kiv):
    pick(kiv, "SLOW")
    it = kiv.read(0, 1000)
    first = next(it)
    assert (first.lba, first.unit_count) == (0, 128)
    assert kiv.status() == kivapi.STATUS_IN_PROGRESS
    it.close()
    assert kiv.status() == kivapi.STATUS_CANCELLED


def test_a_read_that_gets_nothing_times_out_and_is_cancelled(kiv):
    pick(kiv, "DEAD")
    with pytest.raises(kivapi.KivTimeout) as e:
        list(kiv.read(0, 10, timeout=0.5))
    assert e.value.code == kivapi.STATUS_IN_PROGRESS
    assert kiv.status() == kivapi.STATUS_CANCELLED


def test_a_new_read_after_a_cancelled_one_has_only_its_own_blocks(kiv, image):
    pick(kiv, "SLOW")
    it = kiv.read(0, 1000)
    next(it)
    it.close()
    main = pick(kiv, "PYTEST", 256)
    assert main.zek == 256
    blocks = list(kiv.read(128, 10))
    assert [(b.lba, b.unit_count) for b in blocks] == [(128, 10)]
    assert blocks[0].data == image[1][128 * 512:138 * 512]
    assert wait_idle(kiv) == 0


def test_a_write_kind_is_not_a_read(kiv, main_unit):
    with pytest.raises(ValueError):
        kiv.read(0, 1, kind=kivapi.WRITE)
