# SPDX-License-Identifier: Apache-2.0
"""Writes and the summary map: results, errors with their codes."""
import os

import pytest

import kivapi
from conftest import BAD_CODE, BAD_LBA, SLOW_SUMMARY_RESULT, SUMMARY, pick


@pytest.mark.parametrize("lba,units,unit_size", [(100, 5, 512), (1, 1, 512), (12345, 2500, 1)])
def test_written_data_read_back(kiv, main_unit, lba, units, unit_size):
    data = os.urandom(units * unit_size)
    kiv.write(lba, data, unit_size=unit_size)
    assert kiv.status() == 0
    back = b"".join(b.data for b in kiv.read(lba, units, unit_size=unit_size))
    assert back == data


@pytest.mark.parametrize("lba,size,unit_size,error,code", [
    (0, 700, 512, ValueError, None),             # not a whole number of units
    (0, 4096, 4096, kivapi.KivError, 12),        # the library cuts chunks of 512 or 1 only
    (BAD_LBA, 1024, 512, kivapi.KivError, BAD_CODE),
    (4096, 512, 512, kivapi.KivError, 33),       # beyond the image
])
def test_write_errors(kiv, main_unit, lba, size, unit_size, error, code):
    with pytest.raises(error) as e:
        kiv.write(lba, bytes(size), unit_size=unit_size)
    if code is not None:
        assert e.value.code == code


def test_an_unproven_write_is_read_back_and_what_differs_written_again(kiv):
    pick(kiv, "ZEROS")
    data = os.urandom(64 * 512)
    kiv.write(100, data)
    assert b"".join(b.data for b in kiv.read(100, 64)) == data


def test_a_write_that_does_not_read_back_raises_with_its_runs(kiv):
    pick(kiv, "UNREADABLE")
    with pytest.raises(kivapi.KivUnproven) as e:
        kiv.write(200, b"\7" * (4 * 512), timeout=1.0)
    assert e.value.code == kivapi.RESULT_UNPROVED == 65536
    assert e.value.runs == [(200, 4)] and e.value.lba == 200
    assert "LBAs 200 to 203 read back different" in str(e.value)
    assert isinstance(e.value.__cause__, kivapi.KivTimeout)  # the read back that came to nothing


def test_summary_map_lists_the_units_entries(kiv, main_unit):
    assert [(e.type, e.value) for e in kiv.summary_map()] == SUMMARY
    assert kiv.status() == 0


def test_summary_map_with_a_failure_result(kiv):
    pick(kiv, "SLOW")
    with pytest.raises(kivapi.KivError) as e:
        kiv.summary_map()
    assert e.value.code == SLOW_SUMMARY_RESULT
