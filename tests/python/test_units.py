# SPDX-License-Identifier: Apache-2.0
"""Units as objects carrying their record fields; selecting one."""
import pytest

from conftest import pick


def test_units_carry_their_record_fields(kiv):
    units = {(u.kiv_str1, u.zek): u for u in kiv.units()}
    for zek, terminal in [(256, 32), (257, 33)]:  # kivsim counts ZEK and terminal up per unit
        u = units[("PYTEST", zek)]
        assert (u.kiv_str2, u.source_str1, u.source_str2) == ("Binding test unit", "src one", "src two")
        assert (u.m1, u.m2, u.m3, u.kiv_version, u.kiv_terminal) == (7, 8, 9, 0x0203, terminal)
        assert len(u.record) == 654 and u.record.startswith(b"PYTEST\0")
        assert u.unit_data == bytes(8)
    assert {u.index for u in kiv.units()} == set(range(len(kiv.units())))


def test_connect_takes_a_unit_or_an_index_and_refuses_one_not_listed(kiv):
    unit = pick(kiv, "SLOW")
    kiv.connect(unit.index)
    with pytest.raises(IndexError):
        kiv.connect(len(kiv.units()))
