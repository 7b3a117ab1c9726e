# SPDX-License-Identifier: Apache-2.0
"""One operation at a time: a read that a later operation of its thread
replaced says so, operations of another thread are refused while one is in
progress, and calls without an open session or a selected unit say which."""
import os
import subprocess
import sys
import threading

import pytest

import kivapi
from conftest import REPO, UNITS, pick
from pattern import byte_space


def _pattern_ok(block):
    # kivsim's pattern, checked on the first unit of the block (a whole
    # 16 MiB of it would take the pure-Python pattern too long).
    return block.data[:512] == byte_space(block.lba * 512, 512)


# name, the later operation (on the same unit, but the selection), what it
# must return, and the name it goes by.
_BIG_END = (4 << 20) - 8
_LATER = [
    ("summary map", lambda kiv: kiv.summary_map(),
     lambda r: [(e.type, e.value) for e in r] == [(1, 100), (2, 50)], "summary map"),
    ("read", lambda kiv: list(kiv.read(100, 300)),
     lambda r: [(b.lba, b.unit_count) for b in r] == [(100, 128), (228, 128), (356, 44)]
     and b"".join(b.data for b in r) == byte_space(100 * 512, 300 * 512),
     "read of LBA 100 to 399"),
    ("write", lambda kiv: kiv.write(_BIG_END, bytes(8 * 512)), lambda r: r is None,
     f"write of 8 units at LBA {_BIG_END}"),
    ("selection", lambda kiv: pick(kiv, "PYTEST", 256), lambda r: r.zek == 256,
     "selection of unit"),
]


@pytest.mark.parametrize("name,later,check,by", _LATER, ids=[c[0] for c in _LATER])
def test_a_read_replaced_by_a_later_operation_raises_naming_it(kiv, name, later, check, by):
    pick(kiv, "BIG")
    it = kiv.read(0, 65536)
    first = next(it)
    assert (first.lba, first.unit_count) == (0, 128)
    assert check(later(kiv))
    with pytest.raises(kivapi.KivSuperseded) as e:
        sum(b.unit_count for b in it)
    assert e.value.by.startswith(by)
    assert (e.value.code, e.value.lba) == (kivapi.STATUS_CANCELLED, 128)
    assert f"replaced by the {by}" in str(e.value)
    assert "data stop at LBA 128" in str(e.value)


def test_a_read_dropped_before_its_first_block_is_cancelled(kiv):
    pick(kiv, "SLOW")
    it = kiv.read(0, 1000)
    assert kiv.status() == kivapi.STATUS_IN_PROGRESS
    del it
    assert kiv.status() == kivapi.STATUS_CANCELLED


def _read_in_thread(kiv, lba, count, started=None, go_on=None):
    """Runs a read in a thread of its own; returns the thread and its
    outcome: the blocks' (lba, count, pattern ok) and the error."""
    out = {"blocks": [], "error": None}

    def run():
        try:
            for block in kiv.read(lba, count):
                out["blocks"].append((block.lba, block.unit_count, _pattern_ok(block)))
                if started is not None and len(out["blocks"]) == 1:
                    started.set()
                    go_on.wait(30)
        except kivapi.KivError as e:
            out["error"] = e
        finally:
            if started is not None:
                started.set()

    t = threading.Thread(target=run, name=f"reader of {lba}")
    t.start()
    return t, out


def _whole(out, lba, count):
    blocks = out["blocks"]
    return (out["error"] is None and all(ok for _, _, ok in blocks)
            and [b[0] for b in blocks] == list(range(lba, lba + count, 128))
            and sum(b[1] for b in blocks) == count)


def test_an_operation_of_another_thread_is_refused_while_a_read_goes_on(kiv):
    pick(kiv, "BIG")
    started, go_on = threading.Event(), threading.Event()
    a, out = _read_in_thread(kiv, 0, 32768, started, go_on)
    assert started.wait(30)
    for call in (lambda: kiv.read(32768, 32768), kiv.summary_map,
                 lambda: kiv.write(0, bytes(512)), lambda: kiv.connect(0)):
        with pytest.raises(kivapi.KivError, match="busy with the read of LBA 0 to 32767 started "
                                                  "in thread 'reader of 0'") as e:
            call()
        assert e.value.code == kivapi.RESULT_BUSY
    go_on.set()
    a.join(60)
    assert _whole(out, 0, 32768), out
    # Its turn has come once the first read ended.
    b, out = _read_in_thread(kiv, 32768, 32768)
    b.join(60)
    assert _whole(out, 32768, 32768), out


def test_two_threads_reading_at_once_get_their_own_units_or_a_refusal(kiv):
    pick(kiv, "BIG")
    runs = [_read_in_thread(kiv, lba, 32768) for lba in (0, 32768)]
    for t, _ in runs:
        t.join(60)
    for (_, out), lba in zip(runs, (0, 32768)):
        refused = out["error"] is not None and out["error"].code == kivapi.RESULT_BUSY
        assert _whole(out, lba, 32768) or (refused and not out["blocks"]), out
    assert any(_whole(out, lba, 32768) for (_, out), lba in zip(runs, (0, 32768)))


def test_cancel_from_another_thread_ends_the_read(kiv):
    pick(kiv, "SLOW")
    it = kiv.read(0, 1000)
    next(it)
    t = threading.Thread(target=kiv.cancel)
    t.start()
    t.join(10)
    with pytest.raises(kivapi.KivError) as e:
        list(it)
    assert e.value.code == kivapi.STATUS_CANCELLED


# Calls in a fresh process, where no unit has been selected yet; prints the
# error of each call as "name: ExceptionClass code message".
_FRESH = """
import kivapi
def attempt(name, call):
    try:
        call()
        print(name + ": no error")
    except Exception as e:
        print("%s: %s %s %s" % (name, type(e).__name__, getattr(e, "code", None), e))
kiv = kivapi.Session()
attempt("read before open", lambda: list(kiv.read(0, 8)))
kiv.open()
attempt("read before connect", lambda: list(kiv.read(0, 8)))
attempt("write before connect", lambda: kiv.write(0, bytes(512)))
attempt("summary map before connect", kiv.summary_map)
# Every unit of the fixture: with fewer, the one wanted may not be among them yet.
kiv.connect(next(u for u in kiv.wait_for_units(UNIT_COUNT, timeout=10)
                 if u.kiv_str1 == "PYTEST"))
blocks = kiv.read(0, 100000)
next(blocks)
kiv.close()
attempt("read going on at close", lambda: list(blocks))
attempt("read after close", lambda: list(kiv.read(0, 8)))
attempt("summary map after close", kiv.summary_map)
attempt("refresh after close", kiv.refresh)
attempt("cancel after close", kiv.cancel)
"""


def test_without_a_session_or_a_unit_the_error_says_so(registry, sims):
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    script = _FRESH.replace("UNIT_COUNT", str(len(UNITS) + 1))  # "main" is two units
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "read before open: KivError 102 read of LBA 0 to 7: session not open (code 102)",
        "read before connect: KivError 103 read of LBA 0 to 7: no unit selected; call connect() "
        "first (code 103)",
        "write before connect: KivError 103 write of 1 unit at LBA 0: no unit selected; call "
        "connect() first (code 103)",
        "summary map before connect: KivError 103 summary map: no unit selected; call connect() "
        "first (code 103)",
        "read going on at close: KivError 102 read of LBA 0 to 99999: session closed; its data "
        "stop at LBA 128 (code 102)",
        "read after close: KivError 102 read of LBA 0 to 7: session closed (code 102)",
        "summary map after close: KivError 102 summary map: session closed (code 102)",
        "refresh after close: KivError 102 refresh: session closed (code 102)",
        "cancel after close: KivError 102 cancel: session closed (code 102)",
    ]


def test_waiting_for_more_units_than_there_are_gives_those_listed(kiv):
    listed = kiv.units()
    assert kiv.wait_for_units(len(listed) + 1, timeout=0.3) == listed
