# SPDX-License-Identifier: Apache-2.0
"""A Pythonic layer over the exports: open and close as a context manager,
units as objects, reads as iterators of blocks, writes and the summary map
as calls that return when the unit has answered."""
import ctypes
import io
import operator
import os
import threading
import time

from . import native
from .errors import (RESULT_BAD_WRITE, RESULT_BUSY, RESULT_INCOMPLETE, RESULT_NO_UNIT,
                     RESULT_NOT_OPEN, RESULT_UNEXPECTED_BLOCK, RESULT_UNPROVED, STATUS_IN_PROGRESS,
                     KivError, KivSuperseded, KivTimeout, KivUnproven)
from .records import KIV_BLOCK_DATA_SIZE, KivInfo
from .units import Block, MapEntry, Unit

#: Access kinds; every kind other than WRITE and SUMMARY_MAP reads.
READ = 1
WRITE = 3
SUMMARY_MAP = 6

#: The library's environment variable for where its trace goes.
ENV_TRACE = "KIVAPI_TRACE"

#: The library's environment variable for its recovery timer: the least
#: milliseconds it waits before it asks a unit again for lost data (0: off).
ENV_RECOVERY = "KIVAPI_RECOVERY_MS"

#: The recovery timer a Session turns on when neither its ``recovery_ms`` nor
#: the environment says otherwise; the same as kivctl's.
DEFAULT_RECOVERY_MS = 2
RECOVERY_MS_MAX = 2000

_FROM_ENVIRONMENT = object()  # trace or recovery_ms not given
_CLOSE = "close of the session"  # what ends a read that a close cut short

#: A read asks the unit for at most this much at a time and hands out every
#: block of one request before it sends the next, so that a caller slower
#: than the wire holds the library's queue to one request's worth.
READ_PIECE_BYTES = 16 << 20

# How long one wait in the library lasts: short, so that time-outs and the
# blocks of a read are seen promptly.
_WAIT_MS = 50
#: A write that the unit's acknowledgements could not prove is read back, and
#: what differs is written again at most this many times.
REWRITE_ROUNDS = 3
#: A piece that the unit ended with success before every unit had come is
#: asked for again from where its data stop at most this many times in a
#: row without a new unit; then the read raises.
PIECE_RETRIES = 2

# A unit map holds at most 173 entries and its terminator.
_MAX_MAP_ENTRIES = 174
_INT64_MAX = (1 << 63) - 1


def _int_in(name, value, low, high):
    # True is an integer to operator.index, but read(True, 8) reading LBA 1
    # is a mistake, not an address.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range: {low} to {high}")
    return value


def _request(kind, unit_size, flags, param, bparam):
    """The fields of an access request, each checked against its field's range."""
    return dict(kind=kind, param=_int_in("param", param, 0, 0xFFFF),
                flags=_int_in("flags", flags, 0, 0xFFFF),
                bparam=_int_in("bparam", bparam, 0, 0xFF), unit_size=unit_size)


def _timeout(value):
    if value is not None and not value > 0:
        raise ValueError(f"timeout must be a positive number of seconds or None, not {value!r}")
    return value


def _trace_setting(trace):
    """The value for the library's trace variable, or None to leave the
    environment as it is."""
    if trace is _FROM_ENVIRONMENT:
        # A host's own output is not mixed with the library's unless asked.
        return None if os.environ.get(ENV_TRACE) else "off"
    if trace is None or trace == "off":
        return trace
    try:
        path = os.fspath(trace)
    except TypeError:
        raise TypeError('trace must be None, "off" or a path') from None
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        raise ValueError('trace must be None, "off" or a path, not an empty one')
    return os.path.abspath(path)


def _recovery_setting(recovery_ms):
    """The value for the library's recovery variable, or None to leave the
    environment (and so the registry) to decide."""
    if recovery_ms is None:
        return None
    if recovery_ms is _FROM_ENVIRONMENT:
        return os.environ.get(ENV_RECOVERY) or str(DEFAULT_RECOVERY_MS)
    return str(_int_in("recovery_ms", recovery_ms, 0, RECOVERY_MS_MAX))


class _Variables:
    """The library's variables set for one Open (a value of None leaves that
    one as it is): the library reads them there, and the process's
    environment is as before once Open has returned."""

    def __init__(self, values):
        self._values = values

    def __enter__(self):
        self._old = {name: os.environ.get(name) for name in self._values}
        for name, value in self._values.items():
            if value is not None:
                os.environ[name] = value

    def __exit__(self, *exc):
        for name, old in self._old.items():
            if old is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = old


class _Operation:
    """One operation of a session: what it is, the thread that started it,
    and what replaced it, if anything did."""

    def __init__(self, what):
        self.what = what
        self.thread = threading.current_thread()
        self.superseded_by = None
        self.done = False


class Reader:
    """The blocks of one read (see Session.read), in address order. Closing
    it, or dropping it, before its end cancels the read."""

    def __init__(self, session, op, blocks):
        self._session = session
        self._op = op
        self._blocks = blocks

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._blocks)

    def close(self):
        self._blocks.close()
        # A read never iterated has no generator frame to clean up after it.
        self._session._end_read(self._op, True, False)

    def __del__(self):
        try:
            self.close()
        except Exception:  # a finaliser must not raise; at exit the library may be gone
            pass


class Session:
    """The library opened once for this process. The library has a single
    stream object, so there is at most one open Session at a time; units
    found stay listed across sessions.

    ``trace`` says where the library's trace goes while the session is open.
    Not given: as ``KIVAPI_TRACE`` says when the environment has it, else
    ``"off"``, so that a host's own output is not mixed with trace lines.
    ``"off"`` drops it, a path appends it to that file, and None leaves it
    to the environment and the library's own default (standard output).

    ``recovery_ms`` sets the library's recovery timer for the session: the
    least milliseconds it waits before it asks a unit again for data or an
    acknowledgement that were lost, 0 to 2000; 0 turns it off (the library's
    own behaviour). Not given: ``KIVAPI_RECOVERY_MS`` when the environment
    has it, else DEFAULT_RECOVERY_MS, as kivctl does. None leaves it to the
    environment and the registry (``KivRecoveryMs``), like any other host.

    The library runs one operation at a time. A read that another operation
    of the same thread replaces raises KivSuperseded on its next block. An
    operation asked for from another thread while one is in progress is
    refused with KivError (code RESULT_BUSY): use a session from one thread
    at a time, or take turns under a lock of your own."""

    _current = None  # the open Session of this process
    _selected = False  # a unit has been selected in this process (it outlives sessions)

    def __init__(self, library=None, trace=_FROM_ENVIRONMENT, recovery_ms=_FROM_ENVIRONMENT):
        self._trace = _trace_setting(trace)
        self._recovery = _recovery_setting(recovery_ms)
        self.lib = native.load(library)  # the fifteen exports, for direct calls
        self._open = False
        self._closed = False
        self._lock = threading.Lock()  # guards _live
        self._live = None  # the operation that has the library, or None
        self._write_data = None  # the library reads it while a write proceeds

    def __enter__(self):
        if not self._open:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self):
        if self._open:
            return
        other = Session._current
        if other is not None:
            raise KivError(-1, "a Session is already open in this process, and the library has "
                               "one stream for the whole process: close that Session first, or "
                               "go on using it")
        if self._trace not in (None, "off"):
            try:
                with io.open(self._trace, "ab"):
                    pass
            except OSError as e:
                raise OSError(e.errno, f"kivapi: cannot append the trace to {self._trace}: "
                                       f"{e.strerror}") from None
        with _Variables({ENV_TRACE: self._trace, ENV_RECOVERY: self._recovery}):
            rc = self.lib.Open()
        if rc != 1:
            raise KivError(-1, "Open failed: the library could not open its socket; the trace "
                               "names the cause (most often the adapter address setting)")
        self._open = True
        self._closed = False
        Session._current = self

    def close(self):
        if self._open:
            with self._lock:
                live, self._live = self._live, None
                if live is not None and not live.done:
                    live.superseded_by = _CLOSE
                    live.done = True
            if live is not None and self.lib.GetStatus() == STATUS_IN_PROGRESS:
                self.lib.CancelCurrentOperation()
            self._open = False
            self._closed = True
            if Session._current is self:
                Session._current = None
            self.lib.Close()

    # ------------------------------------------------------------ units

    def refresh(self):
        """Broadcasts discovery again; units answer in the background."""
        self._check_open("refresh")
        rc = self.lib.RefreshAvailableKIVs()
        if rc != 0:
            raise KivError(rc, "RefreshAvailableKIVs failed")

    def units(self):
        """The units that have announced themselves, in registry order."""
        found = []
        for i in range(self.lib.GetNumberOfKIVs()):
            info = KivInfo()
            if self.lib.GetKivInfo(i, ctypes.byref(info)) == 1:
                found.append(Unit.from_info(i, info))
        return found

    def wait_for_units(self, count=1, timeout=5.0, refresh_every=1.0):
        """Waits until at least ``count`` units are listed, at most
        ``timeout`` seconds, broadcasting discovery again every
        ``refresh_every`` seconds, and returns the units listed then: fewer
        than ``count`` when the time ran out (as the C++ wrapper's
        waitForUnits does), so check the length."""
        deadline = time.monotonic() + timeout
        next_refresh = time.monotonic() + refresh_every
        while True:
            units = self.units()
            now = time.monotonic()
            if len(units) >= count or now >= deadline or not self._open:
                return units
            if now >= next_refresh:
                self.refresh()
                next_refresh = now + refresh_every
            time.sleep(min(0.02, max(0.0, deadline - now)))

    def connect(self, unit):
        """Selects a unit (a Unit or an index) for the operations that follow.
        A read of this thread still going on is replaced (see Session)."""
        index = unit.index if isinstance(unit, Unit) else _int_in("unit index", unit, 0, 0xFFFFFFFF)
        op = self._claim(f"selection of unit {index}", needs_unit=False)
        try:
            if self.lib.ConnectToKIV(index) != 1:
                raise IndexError(f"no unit {index}: {self.lib.GetNumberOfKIVs()} listed")
            Session._selected = True
        finally:
            op.done = True

    # ------------------------------------------------------------ status

    def status(self):
        """4 while an operation is in progress, else the last result code."""
        return self.lib.GetStatus()

    def cancel(self):
        """Cancels the operation in progress; may be called from any thread."""
        self._check_open("cancel")
        rc = self.lib.CancelCurrentOperation()
        if rc != 0:
            raise KivError(rc, "CancelCurrentOperation failed")

    # ------------------------------------------------------------ operations

    def read(self, lba, count, unit_size=512, *, kind=READ, flags=0, param=0, bparam=0, timeout=30.0):
        """Starts a read of ``count`` units from ``lba`` and returns an
        iterator of Blocks in address order, each as soon as it is complete.

        The blocks hold exactly the units asked for, each of ``unit_size``
        bytes, every one once and in order; anything else raises KivError
        with the LBA where the data stop (code RESULT_UNEXPECTED_BLOCK for a
        block that does not continue the read, RESULT_INCOMPLETE for a unit
        that ended its request with success before every unit had come).
        The unit is asked for at most READ_PIECE_BYTES at a time, the next
        piece once every block of the last one has come; a piece the unit
        ended early with success is asked for again from where its data
        stop, at most PIECE_RETRIES times in a row without a new unit.

        Raises KivError with the unit's result and the LBA it stopped at when
        the read fails (after the blocks that did arrive), KivSuperseded when
        another operation replaced it, and KivTimeout, after cancelling, when
        no block and no end came for ``timeout`` seconds (None: no limit).
        Leaving the iteration early cancels the read. A count of 0 reads
        nothing. (A unit that ends a read with result 4, which counts as
        success, looks like a read still in progress to every export: such a
        read ends in KivTimeout.)"""
        kind = _int_in("kind", kind, 0, 0xFF)
        if kind in (WRITE, SUMMARY_MAP):
            raise ValueError("kind must be a read kind")
        lba = _int_in("lba", lba, 0, _INT64_MAX)
        count = _int_in("count", count, 0, _INT64_MAX - lba)
        unit_size = _int_in("unit_size", unit_size, 1, 0xFFFF)
        request = _request(kind, unit_size, flags, param, bparam)
        timeout = _timeout(timeout)
        if count == 0:
            return iter(())
        op = self._claim(f"read of LBA {lba} to {lba + count - 1}")
        try:
            blocks = self._read(op, request, lba, count, timeout, owns=True)
        except BaseException:
            op.done = True
            raise
        return Reader(self, op, blocks)

    def write(self, lba, data, unit_size=512, *, flags=0, param=0, bparam=0, timeout=30.0):
        """Writes ``data`` (a bytes-like object, a whole number of units)
        from ``lba`` on and returns once every unit is known to be written.

        When the library ends the write with RESULT_UNPROVED (the unit's
        acknowledgements could not show which chunk they answered, so some
        chunks may be lost), the whole run is read back with the same
        ``flags``, ``param`` and ``bparam`` and compared with ``data``; what
        differs is written again and read back, at most REWRITE_ROUNDS times.
        Units that still differ raise KivUnproven, which lists them. The
        binding reads the whole run because the library names the runs it
        could not prove only in its trace."""
        lba = _int_in("lba", lba, 0, _INT64_MAX)
        unit_size = _int_in("unit_size", unit_size, 1, 0xFFFF)
        request = _request(WRITE, unit_size, flags, param, bparam)
        timeout = _timeout(timeout)
        # Bytes only: bytes() of a list or of a number would build data the
        # caller never had (write(0, 512) would write 512 zero bytes).
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError("data must be a bytes-like object, not "
                            f"{type(data).__name__}") from None
        # Immutable, so unchanged while the library reads it; a bytes object
        # is passed as it is, without a copy.
        data = data if type(data) is bytes else view.tobytes()
        if len(data) % unit_size:
            raise ValueError(f"{len(data)} bytes are not a whole number of {unit_size}-byte units")
        count = len(data) // unit_size
        if count > _INT64_MAX - lba:
            raise ValueError(f"a write of {count} units at LBA {lba} goes beyond the last LBA")
        where = f"write of {count} unit{'' if count == 1 else 's'} at LBA {lba}"
        op = self._claim(where)
        try:
            self._access(request, lba, count, data if data else None, where)
            result = self._wait_end(op, timeout, where)
            if result == RESULT_UNPROVED:
                self._prove(op, request, lba, data, unit_size, timeout, where)
            elif result != 0:
                raise KivError(result, f"{where} failed", lba)
        finally:
            op.done = True

    def summary_map(self, *, timeout=10.0):
        """Asks the unit for its summary map; returns its entries in order,
        without the terminator."""
        timeout = _timeout(timeout)
        op = self._claim("summary map")
        try:
            request = dict(kind=SUMMARY_MAP, param=0, flags=0, bparam=0, unit_size=512)
            self._access(request, 0, 0, None, "summary map")
            result = self._wait_end(op, timeout, "summary map")
            if result != 0:
                raise KivError(result, "summary map failed")
            array = self.lib.GetMapSumElArray()
            if not array:
                raise KivError(result, "the unit answered without a summary map")
            entries = []
            for i in range(_MAX_MAP_ENTRIES):
                if array[i].qValue == 0:
                    break
                entries.append(MapEntry(type=array[i].bType, value=array[i].qValue))
            return entries
        finally:
            op.done = True

    # ------------------------------------------------------------ internals

    def _check_open(self, what):
        # Otherwise the library answers with a socket error code (10038 after
        # Close, 10022 before any unit is selected), which names no cause.
        if not self._open:
            state = "session closed" if self._closed else "session not open"
            raise KivError(RESULT_NOT_OPEN, f"{what}: {state}")

    def _claim(self, what, needs_unit=True):
        """Makes ``what`` the operation that has the library. A live read of
        the same thread is replaced and cancelled; one of another thread
        refuses the new operation."""
        self._check_open(what)
        if needs_unit and not Session._selected:
            raise KivError(RESULT_NO_UNIT, f"{what}: no unit selected; call connect() first")
        with self._lock:
            live = self._live
            replaced = live is not None and not live.done
            if replaced and live.thread is not threading.current_thread():
                raise KivError(RESULT_BUSY, f"{what}: the session is busy with the {live.what} "
                                            f"started in thread {live.thread.name!r}; the library "
                                            "runs one operation at a time, so use a session from "
                                            "one thread at a time (or take turns under a lock)")
            if replaced:
                live.superseded_by = what
                live.done = True
            op = _Operation(what)
            self._live = op
        if replaced and self.lib.GetStatus() == STATUS_IN_PROGRESS:
            # The unit stops streaming what nobody will take any more.
            self.lib.CancelCurrentOperation()
        return op

    def _prove(self, op, request, lba, data, unit_size, timeout, where):
        """Reads back what a write could not prove and writes again what
        differs, until it reads back equal or the rounds are spent."""
        doubt = bytearray(b"\1") * (len(data) // unit_size)  # 1: not known to be written
        read_error = None
        for round_ in range(REWRITE_ROUNDS + 1):
            read_error = self._compare(op, request, lba, data, unit_size, doubt,
                                       timeout) or read_error
            runs = _runs(doubt)
            if not runs:
                return
            if round_ == REWRITE_ROUNDS:
                break
            for start, count in runs:
                piece = data[start * unit_size:(start + count) * unit_size]
                again = f"{where}: writing LBA {lba + start} to {lba + start + count - 1} again"
                self._access(request, lba + start, count, piece, again)
                result = self._wait_end(op, timeout, again)
                if result not in (0, RESULT_UNPROVED):  # the read back decides on those
                    raise KivError(result, f"{again} failed", lba + start)
        named = ", ".join(f"{lba + s} to {lba + s + n - 1}" for s, n in runs[:3])
        more = f" and {len(runs) - 3} more runs" if len(runs) > 3 else ""
        raise KivUnproven(f"{where}: LBAs {named}{more} read back different from the data, also "
                          f"after writing them {REWRITE_ROUNDS} times again",
                          [(lba + s, n) for s, n in runs]) from read_error

    def _compare(self, op, request, lba, data, unit_size, doubt, timeout):
        """Reads back each run in doubt and clears the units that equal the
        data. Units that do not come back stay in doubt; returns the error
        of the last read that failed, if any."""
        error = None
        read_request = dict(request, kind=READ)
        for start, count in _runs(doubt):
            try:
                # The read checks that its blocks continue it, of this unit size.
                for block in self._read(op, read_request, lba + start, count, timeout, owns=False):
                    first = block.lba - lba
                    if not any(block.status) and block.data == data[first * unit_size:
                                                                    (first + block.unit_count)
                                                                    * unit_size]:
                        doubt[first:first + block.unit_count] = bytes(block.unit_count)
                        continue
                    for i in range(block.unit_count):
                        rel = first + i
                        if i < len(block.status) and block.status[i]:
                            continue
                        got = block.data[i * unit_size:(i + 1) * unit_size]
                        if got == data[rel * unit_size:(rel + 1) * unit_size]:
                            doubt[rel] = 0
            except KivError as e:
                error = e
        return error

    def _access(self, request, lba, count, write_data, what):
        # The write data are passed as the buffer itself: a ctypes.cast of it
        # would tie the buffer into a reference cycle that only the garbage
        # collector frees.
        rc = self.lib.AccessData(request["kind"], request["param"], lba, count, request["flags"],
                                 request["bparam"], request["unit_size"], write_data)
        # The library now holds this operation's pointer (or none); the
        # previous buffer is free, this one must live until the next start.
        self._write_data = write_data
        if rc != 0:
            reason = " (write chunks are of 512- or 1-byte units)" if rc == RESULT_BAD_WRITE else ""
            raise KivError(rc, f"{what}: AccessData failed at LBA {lba}{reason}", lba)

    def _cancel_if_current(self, op):
        if op is self._live and self._open and self.lib.GetStatus() == STATUS_IN_PROGRESS:
            self.lib.CancelCurrentOperation()

    def _end_read(self, op, owns, ended):
        """After a read's last block, its failure or its abandonment."""
        if not ended and not op.done:
            self._cancel_if_current(op)
        if owns:
            op.done = True

    def _wait_end(self, op, timeout, what):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            status = self.lib.WaitForStatusChange(_WAIT_MS)
            if status != STATUS_IN_PROGRESS:
                return status
            if deadline is not None and time.monotonic() > deadline:
                self._cancel_if_current(op)
                raise KivTimeout(f"{what} did not end within {timeout} s")

    def _drain(self):
        while True:
            rec = self.lib.GetFirstBlock()
            if not rec:
                return
            block = Block.copy_of(rec.contents)
            self.lib.RemoveFirstBlock()
            yield block

    def _read(self, op, request, lba, count, timeout, owns):
        """Asks for the first piece and returns the generator of the blocks."""
        unit_size = request["unit_size"]
        # Whole blocks per piece, so that the blocks are those of one request.
        per_block = max(1, KIV_BLOCK_DATA_SIZE // unit_size)
        piece = max(per_block, READ_PIECE_BYTES // unit_size // per_block * per_block)
        self.lib.RemoveAllBlocks()  # blocks of an earlier read are not this read's
        self._access(request, lba, min(count, piece), None, "read")
        return self._blocks(op, request, lba, count, piece, timeout, owns)

    def _blocks(self, op, request, lba, count, piece, timeout, owns):
        end = lba + count
        unit_size = request["unit_size"]
        what = f"read of LBA {lba} to {end - 1}"
        piece_lba, piece_end = lba, lba + min(count, piece)
        expected = lba  # the first LBA not yet handed out
        bad = None      # the first unit of this piece with a status, and its status
        retries = 0     # requests for the rest of this piece since its last new unit
        ended = False

        def check(block):
            nonlocal expected, bad, retries
            if (block.lba != expected or block.unit_size != unit_size
                    or not 0 < block.unit_count <= piece_end - expected
                    or len(block.data) != block.unit_count * unit_size):
                self._cancel_if_current(op)
                self.lib.RemoveAllBlocks()
                raise KivError(RESULT_UNEXPECTED_BLOCK,
                               f"{what}: a block of {block.unit_count} {block.unit_size}-byte "
                               f"units at LBA {block.lba} came where {unit_size}-byte units from "
                               f"LBA {expected} were due; the data stop at LBA {expected}",
                               expected)
            expected = block.lba + block.unit_count
            retries = 0
            if bad is None and block.status.count(0) != len(block.status):
                i = next(i for i, s in enumerate(block.status) if s)
                bad = (block.lba + i, block.status[i])

        def replaced():
            # The library and its queue belong to the later operation now.
            if op.superseded_by == _CLOSE:
                raise KivError(RESULT_NOT_OPEN, f"{what}: session closed; its data stop at LBA "
                                                f"{expected}", expected)
            if op.superseded_by is not None:
                raise KivSuperseded(f"{what} was replaced by the {op.superseded_by} started "
                                    f"after it; its data stop at LBA {expected}",
                                    op.superseded_by, expected)

        def hand_out():
            # The blocks queued now, each checked; the caller may have started
            # another operation while it held one.
            for block in self._drain():
                check(block)
                yield block
                replaced()

        try:
            last_progress = time.monotonic()
            while True:
                replaced()
                status = self.lib.WaitForStatusChange(_WAIT_MS)
                replaced()
                for block in hand_out():
                    yield block
                    # Counted from when the caller is back, not while it works.
                    last_progress = time.monotonic()
                if status == STATUS_IN_PROGRESS:
                    if timeout is not None and time.monotonic() - last_progress > timeout:
                        raise KivTimeout(f"{what}: nothing arrived for {timeout} s at LBA "
                                         f"{expected}", expected)
                    continue
                # This piece has ended: hand out the blocks its end closed.
                yield from hand_out()
                if status != 0:
                    ended = True
                    at, where = self._failure_place(bad, expected, piece_lba, piece_end)
                    raise KivError(status, f"{what} failed {where}", at)
                if expected < piece_end:
                    # Success before every unit came: a late copy of an earlier
                    # result can end a request so. Ask for the rest, boundedly.
                    if retries == PIECE_RETRIES:
                        ended = True
                        raise KivError(RESULT_INCOMPLETE,
                                       f"{what}: the unit ended the request for LBA {piece_lba} "
                                       f"to {piece_end - 1} with success, but the data stop at "
                                       f"LBA {expected}", expected)
                    retries += 1
                    self._access(request, expected, piece_end - expected, None, "read")
                    last_progress = time.monotonic()
                    continue
                if piece_end >= end:
                    ended = True
                    return
                piece_lba, piece_end = piece_end, min(end, piece_end + piece)
                bad = None
                self._access(request, piece_lba, piece_end - piece_lba, None, "read")
                last_progress = time.monotonic()
        finally:
            self._end_read(op, owns, ended)

    @staticmethod
    def _failure_place(bad, expected, piece_lba, piece_end):
        """The LBA that a failed request points at, and the words for it: the
        first unit the unit gave a status, else where the data stopped, else
        the request's whole run."""
        if bad is not None:
            return bad[0], f"at LBA {bad[0]} (unit status 0x{bad[1]:02X})"
        if expected < piece_end:
            return expected, f"at LBA {expected}, where its data stop"
        return piece_lba, f"in the request for LBA {piece_lba} to {piece_end - 1}"


def _runs(doubt):
    """The runs of units still in doubt, as (start, count)."""
    runs = []
    start = doubt.find(1)
    while start >= 0:
        end = doubt.find(0, start)
        end = len(doubt) if end < 0 else end
        runs.append((start, end - start))
        start = doubt.find(1, end)
    return runs
