# SPDX-License-Identifier: Apache-2.0
"""A read hands out exactly the units asked for, in order and of the unit
size asked for, or raises saying where its data stop: against units that
answer wrongly, a faulty network, and a library that lets a fault through."""
import ctypes
import os
import subprocess
import time

import pytest

import kivapi
from kivapi import session as session_module
from kivapi.records import KivDataBlock
from conftest import pick
from hostile import HostileUnit, unit_bytes

FAULTS = ["--duplicate", "response=0.3", "--delay", "response=0.3", "--delay-ms", "30",
          "--drop", "data=0.02", "--reorder", "data=0.02"]
FAULTY_UNITS = 131072  # 64 MiB


@pytest.fixture(scope="module")
def hostile(kiv):
    unit = HostileUnit("127.0.0.9", "HOSTILE", lambda *a: None, duration=240)
    try:
        _wait_listed(kiv, "HOSTILE")
        yield unit
    finally:
        unit.close()


@pytest.fixture(scope="module")
def faulty(kiv, tmp_path_factory):
    data = os.urandom(FAULTY_UNITS * 512)
    path = tmp_path_factory.mktemp("faulty") / "unit.img"
    path.write_bytes(data)
    p = subprocess.Popen([os.environ["KIVSIM"], "--duration", "240", "--addr", "127.0.0.10",
                          "--kiv-str1", "FAULTY", "--seed", "7", "--image", str(path), *FAULTS],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = p.stdout.readline()
        assert line.startswith("kivsim: unit"), line + p.stdout.read()
        _wait_listed(kiv, "FAULTY")
        yield data
    finally:
        p.terminate()
        p.wait(timeout=10)


def _wait_listed(kiv, kiv_str1):
    # The unit started after the session's discovery: ask again, boundedly.
    for _ in range(5):
        kiv.refresh()
        if any(u.kiv_str1 == kiv_str1 for u in kiv.wait_for_units(99, timeout=1)):
            return
    pytest.fail(f"unit {kiv_str1} not listed")


def _read(kiv, lba, count, unit_size=512, timeout=5.0):
    """The blocks a read handed out, and the error it ended with (or None)."""
    blocks = []
    try:
        for block in kiv.read(lba, count, unit_size, timeout=timeout):
            blocks.append(block)
    except kivapi.KivError as e:
        return blocks, e
    return blocks, None


def _assert_truthful(blocks, error, lba, count, unit_size, content):
    """Every block continues the read, of the unit size asked for, with the
    unit's bytes; short of the whole read only with an error that says where
    the data stop."""
    at = lba
    for b in blocks:
        assert (b.lba, b.unit_size) == (at, unit_size)
        at += b.unit_count
    data = b"".join(b.data for b in blocks)
    assert data == content[:len(data)]
    if error is None:
        assert at == lba + count
    else:
        assert error.lba == at, str(error)
        assert at < lba + count


def _late_results(unit, number, lba, count, unit_size):
    if number == 2:
        unit.result(0)  # two late copies of the first piece's result
        unit.result(0)
    unit.data(lba, count, unit_size)
    unit.result(0)


def _result_without_data(unit, number, lba, count, unit_size):
    unit.result(0)


def _single_bytes(unit, number, lba, count, unit_size):
    unit.data(lba, 300, 1, content=bytes(300))
    unit.result(0)


# name, the unit's answer, count, timeout, the error expected (None: the
# whole read), its code (None: any).
_HOSTILE_CASES = [
    ("two late copies of a piece's result", _late_results, 65536, 5.0, None, None),
    # The library asks again and then waits: the read times out where it stands.
    ("a result of 0 with no data", _result_without_data, 300, 1.0, kivapi.KivTimeout, None),
    # The library drops data of another unit size, so nothing comes: the read
    # times out where it stands.
    ("300 one-byte units for a 512-byte read", _single_bytes, 1, 1.0, kivapi.KivTimeout, None),
]


@pytest.mark.parametrize("name,answer,count,timeout,error,code", _HOSTILE_CASES,
                         ids=[c[0] for c in _HOSTILE_CASES])
def test_a_read_from_a_hostile_unit_is_whole_or_says_where_it_stops(
        kiv, hostile, name, answer, count, timeout, error, code):
    hostile._answer = answer
    pick(kiv, "HOSTILE")
    blocks, raised = _read(kiv, 0, count, timeout=timeout)
    content = b"".join(unit_bytes(a) for a in range(count))
    _assert_truthful(blocks, raised, 0, count, 512, content)
    if error is None:
        assert raised is None, str(raised)
    else:
        assert isinstance(raised, error), repr(raised)
        assert code is None or raised.code == code
        assert raised.lba == 0


@pytest.mark.parametrize("run", range(3))
def test_a_read_over_a_faulty_network_is_whole_or_says_where_it_stops(kiv, faulty, run):
    pick(kiv, "FAULTY")
    blocks, raised = _read(kiv, 0, FAULTY_UNITS, timeout=20.0)
    _assert_truthful(blocks, raised, 0, FAULTY_UNITS, 512, faulty)


class _ScriptedLibrary:
    """The exports a read uses, playing what a library that let a fault
    through would hand out: for the nth request, the blocks it queues and
    the status it ends with."""

    def __init__(self, script):
        self._script = script
        self.requests = []
        self._queue = []
        self._status = 0
        self._shown = None

    def RemoveAllBlocks(self):
        self._queue.clear()

    def AccessData(self, kind, param, lba, count, flags, bparam, unit_size, data):
        self.requests.append((lba, count))
        blocks, self._status = self._script(len(self.requests), lba, count, unit_size)
        for first, n, size in blocks:
            rec = KivDataBlock(qStartLba=first, qUnitCount=n, dwUnitSize=size)
            body = b"".join(unit_bytes(a, size) for a in range(first, first + n))[:65536]
            ctypes.memmove(rec.abData, body, len(body))
            self._queue.append(rec)
        return 0

    def WaitForStatusChange(self, ms):
        return self._status

    def GetStatus(self):
        return self._status

    def CancelCurrentOperation(self):
        self._status = kivapi.STATUS_CANCELLED
        return 0

    def GetFirstBlock(self):
        if not self._queue:
            return None
        self._shown = self._queue[0]
        return ctypes.pointer(self._shown)

    def RemoveFirstBlock(self):
        self._queue.pop(0)


def _blocks_of(lba, count, unit_size=512):
    per = 65536 // unit_size
    return [(a, min(per, lba + count - a), unit_size) for a in range(lba, lba + count, per)]


# name, script (request number, lba, count, unit size -> blocks, status),
# count, the code expected (None: the whole read), the LBA the data stop at,
# the requests the binding sent. Pieces of 256 units.
_SCRIPTED_CASES = [
    ("late copies of a result end the next piece twice",
     lambda n, lba, count, size: ([], 0) if n in (2, 3) else (_blocks_of(lba, count), 0),
     512, None, 512, [(0, 256), (256, 256), (256, 256), (256, 256)]),
    ("a result of 0 with no data",
     lambda n, lba, count, size: ([], 0), 300, kivapi.RESULT_INCOMPLETE, 0,
     [(0, 256)] * 3),
    ("the second piece ends halfway, again and again",
     lambda n, lba, count, size: (_blocks_of(lba, 128) if n == 2 else [] if n > 2
                                  else _blocks_of(lba, count), 0),
     768, kivapi.RESULT_INCOMPLETE, 384, [(0, 256), (256, 256), (384, 128), (384, 128)]),
    ("300 one-byte units for a 512-byte read",
     lambda n, lba, count, size: ([(lba, 300, 1)], 0), 1, kivapi.RESULT_UNEXPECTED_BLOCK, 0,
     [(0, 1)]),
    ("a block that skips units",
     lambda n, lba, count, size: ([(lba, 128, 512), (lba + 129, 127, 512)], 0), 256,
     kivapi.RESULT_UNEXPECTED_BLOCK, 128, [(0, 256)]),
    ("a block that goes beyond the piece",
     lambda n, lba, count, size: ([(lba, 100, 512)], 0), 10, kivapi.RESULT_UNEXPECTED_BLOCK, 0,
     [(0, 10)]),
    ("a block that comes again",
     lambda n, lba, count, size: ([(lba, 128, 512), (lba, 128, 512)], 0), 256,
     kivapi.RESULT_UNEXPECTED_BLOCK, 128, [(0, 256)]),
]


@pytest.mark.parametrize("name,script,count,code,stop,requests", _SCRIPTED_CASES,
                         ids=[c[0] for c in _SCRIPTED_CASES])
def test_a_read_checks_what_the_library_hands_out(kiv, main_unit, monkeypatch, name, script,
                                                  count, code, stop, requests):
    monkeypatch.setattr(session_module, "READ_PIECE_BYTES", 2 * 65536)
    lib = _ScriptedLibrary(script)
    monkeypatch.setattr(kiv, "lib", lib)
    blocks, raised = _read(kiv, 0, count)
    content = b"".join(unit_bytes(a) for a in range(count))
    _assert_truthful(blocks, raised, 0, count, 512, content)
    assert lib.requests == requests
    if code is None:
        assert raised is None, str(raised)
    else:
        assert raised is not None and (raised.code, raised.lba) == (code, stop), repr(raised)
        assert f"data stop at LBA {stop}" in str(raised)
