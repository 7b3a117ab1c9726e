"""A Pythonic layer over the exports: open and close as a context manager,
units as objects, reads as iterators of blocks, writes and the summary map
as calls that return when the unit has answered."""
import ctypes
import io
import operator
import os
import time

from . import native
from .errors import (RESULT_BAD_WRITE, RESULT_UNPROVED, STATUS_IN_PROGRESS, KivError, KivTimeout,
                     KivUnproven)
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

_FROM_ENVIRONMENT = object()  # recovery_ms not given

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

# A unit map holds at most 173 entries and its terminator.
_MAX_MAP_ENTRIES = 174
_INT64_MAX = (1 << 63) - 1


def _int_in(name, value, low, high):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range: {low} to {high}")
    return value


def _timeout(value):
    if value is not None and not value > 0:
        raise ValueError(f"timeout must be a positive number of seconds or None, not {value!r}")
    return value


def _trace_setting(trace):
    """The value for the library's trace variable, or None to leave the
    environment as it is."""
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


class Session:
    """The library opened once for this process. The library has a single
    stream object, so there is at most one open Session at a time; units
    found stay listed across sessions.

    ``trace`` says where the library's trace goes while the session is open:
    None leaves it as the environment says (``KIVAPI_TRACE``; standard
    output when that is unset), ``"off"`` drops it, and a path appends it to
    that file.

    ``recovery_ms`` sets the library's recovery timer for the session: the
    least milliseconds it waits before it asks a unit again for data or an
    acknowledgement that were lost, 0 to 2000; 0 turns it off (the library's
    own behaviour). Not given: ``KIVAPI_RECOVERY_MS`` when the environment
    has it, else DEFAULT_RECOVERY_MS, as kivctl does. None leaves it to the
    environment and the registry (``KivRecoveryMs``), like any other host."""

    _current = None  # the open Session of this process

    def __init__(self, library=None, trace=None, recovery_ms=_FROM_ENVIRONMENT):
        self._trace = _trace_setting(trace)
        self._recovery = _recovery_setting(recovery_ms)
        self.lib = native.load(library)  # the fifteen exports, for direct calls
        self._open = False
        self._operation = 0   # counts operations, so an old read does not cancel a new one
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
        Session._current = self

    def close(self):
        if self._open:
            self._open = False
            if Session._current is self:
                Session._current = None
            self.lib.Close()

    # ------------------------------------------------------------ units

    def refresh(self):
        """Broadcasts discovery again; units answer in the background."""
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
        """Waits until at least ``count`` units are listed, broadcasting
        discovery again every ``refresh_every`` seconds."""
        deadline = time.monotonic() + timeout
        next_refresh = time.monotonic() + refresh_every
        while True:
            units = self.units()
            if len(units) >= count:
                return units
            now = time.monotonic()
            if now > deadline:
                raise KivTimeout(f"{len(units)} of {count} units announced within {timeout} s")
            if now > next_refresh:
                self.refresh()
                next_refresh = now + refresh_every
            time.sleep(0.02)

    def connect(self, unit):
        """Selects a unit (a Unit or an index) for the operations that follow."""
        index = unit.index if isinstance(unit, Unit) else _int_in("unit index", unit, 0, 0xFFFFFFFF)
        if self.lib.ConnectToKIV(index) != 1:
            raise IndexError(f"no unit {index}: {self.lib.GetNumberOfKIVs()} listed")

    # ------------------------------------------------------------ status

    def status(self):
        """4 while an operation is in progress, else the last result code."""
        return self.lib.GetStatus()

    def cancel(self):
        rc = self.lib.CancelCurrentOperation()
        if rc != 0:
            raise KivError(rc, "CancelCurrentOperation failed")

    # ------------------------------------------------------------ operations

    def read(self, lba, count, unit_size=512, *, kind=READ, flags=0, param=0, bparam=0, timeout=30.0):
        """Starts a read of ``count`` units from ``lba`` and returns an
        iterator of Blocks in address order, each as soon as it is complete.
        The unit is asked for at most READ_PIECE_BYTES at a time, the next
        piece once every block of the last one has been handed out. Raises
        KivError with the unit's result and the LBA it stopped at when the
        read fails (after the blocks that did arrive), and KivTimeout, after
        cancelling, when no block and no end came for ``timeout`` seconds
        (None: no limit). Leaving the iteration early cancels the read. A
        count of 0 reads nothing. (A unit that ends a read with result 4,
        which counts as success, looks like a read still in progress to
        every export: such a read ends in KivTimeout.)"""
        kind = _int_in("kind", kind, 0, 0xFF)
        if kind in (WRITE, SUMMARY_MAP):
            raise ValueError("kind must be a read kind")
        lba = _int_in("lba", lba, 0, _INT64_MAX)
        count = _int_in("count", count, 0, _INT64_MAX - lba)
        unit_size = _int_in("unit_size", unit_size, 1, 0xFFFF)
        request = dict(kind=kind, param=_int_in("param", param, 0, 0xFFFF),
                       flags=_int_in("flags", flags, 0, 0xFFFF),
                       bparam=_int_in("bparam", bparam, 0, 0xFF), unit_size=unit_size)
        timeout = _timeout(timeout)
        if count == 0:
            return iter(())
        # Whole blocks per piece, so that the blocks are those of one request.
        per_block = max(1, KIV_BLOCK_DATA_SIZE // unit_size)
        piece = max(per_block, READ_PIECE_BYTES // unit_size // per_block * per_block)
        self.lib.RemoveAllBlocks()  # blocks of an earlier read are not this read's
        token = self._begin()
        self._access(request, lba, min(count, piece), None, "read")
        return self._blocks(token, request, lba, count, piece, timeout)

    def write(self, lba, data, unit_size=512, *, flags=0, param=0, bparam=0, timeout=30.0):
        """Writes ``data`` (a whole number of units) from ``lba`` on and
        returns once every unit is known to be written.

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
        request = dict(kind=WRITE, param=_int_in("param", param, 0, 0xFFFF),
                       flags=_int_in("flags", flags, 0, 0xFFFF),
                       bparam=_int_in("bparam", bparam, 0, 0xFF), unit_size=unit_size)
        timeout = _timeout(timeout)
        # Immutable, so unchanged while the library reads it; a bytes object
        # is passed as it is, without a copy.
        data = bytes(data)
        if len(data) % unit_size:
            raise ValueError(f"{len(data)} bytes are not a whole number of {unit_size}-byte units")
        count = len(data) // unit_size
        if count > _INT64_MAX - lba:
            raise ValueError(f"a write of {count} units at LBA {lba} goes beyond the last LBA")
        where = f"write of {count} unit{'' if count == 1 else 's'} at LBA {lba}"
        token = self._begin()
        self._access(request, lba, count, data if data else None, where)
        result = self._wait_end(token, timeout, where)
        if result == RESULT_UNPROVED:
            self._prove(request, lba, data, unit_size, timeout, where)
        elif result != 0:
            raise KivError(result, f"{where} failed", lba)

    def summary_map(self, *, timeout=10.0):
        """Asks the unit for its summary map; returns its entries in order,
        without the terminator."""
        timeout = _timeout(timeout)
        token = self._begin()
        request = dict(kind=SUMMARY_MAP, param=0, flags=0, bparam=0, unit_size=512)
        self._access(request, 0, 0, None, "summary map")
        result = self._wait_end(token, timeout, "summary map")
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

    # ------------------------------------------------------------ internals

    def _prove(self, request, lba, data, unit_size, timeout, where):
        """Reads back what a write could not prove and writes again what
        differs, until it reads back equal or the rounds are spent."""
        doubt = bytearray(b"\1") * (len(data) // unit_size)  # 1: not known to be written
        read_error = None
        for round_ in range(REWRITE_ROUNDS + 1):
            read_error = self._compare(request, lba, data, unit_size, doubt, timeout) or read_error
            runs = _runs(doubt)
            if not runs:
                return
            if round_ == REWRITE_ROUNDS:
                break
            for start, count in runs:
                piece = data[start * unit_size:(start + count) * unit_size]
                again = f"{where}: writing LBA {lba + start} to {lba + start + count - 1} again"
                token = self._begin()
                self._access(request, lba + start, count, piece, again)
                result = self._wait_end(token, timeout, again)
                if result not in (0, RESULT_UNPROVED):  # the read back decides on those
                    raise KivError(result, f"{again} failed", lba + start)
        named = ", ".join(f"{lba + s} to {lba + s + n - 1}" for s, n in runs[:3])
        more = f" and {len(runs) - 3} more runs" if len(runs) > 3 else ""
        raise KivUnproven(f"{where}: LBAs {named}{more} read back different from the data, also "
                          f"after writing them {REWRITE_ROUNDS} times again",
                          [(lba + s, n) for s, n in runs]) from read_error

    def _compare(self, request, lba, data, unit_size, doubt, timeout):
        """Reads back each run in doubt and clears the units that equal the
        data. Units that do not come back stay in doubt; returns the error
        of the last read that failed, if any."""
        error = None
        for start, count in _runs(doubt):
            try:
                for block in self.read(lba + start, count, unit_size, flags=request["flags"],
                                       param=request["param"], bparam=request["bparam"],
                                       timeout=timeout):
                    first = block.lba - lba
                    if (start <= first and first + block.unit_count <= start + count
                            and not any(block.status) and block.unit_size == unit_size
                            and block.data == data[first * unit_size:
                                                   (first + block.unit_count) * unit_size]):
                        doubt[first:first + block.unit_count] = bytes(block.unit_count)
                        continue
                    for i in range(block.unit_count):
                        rel = first + i
                        if (not start <= rel < start + count or block.unit_size != unit_size
                                or (i < len(block.status) and block.status[i])):
                            continue
                        got = block.data[i * unit_size:(i + 1) * unit_size]
                        if got == data[rel * unit_size:(rel + 1) * unit_size]:
                            doubt[rel] = 0
            except KivError as e:
                error = e
        return error

    def _begin(self):
        self._operation += 1
        return self._operation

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

    def _cancel_if_current(self, token):
        if token == self._operation and self.lib.GetStatus() == STATUS_IN_PROGRESS:
            self.lib.CancelCurrentOperation()

    def _wait_end(self, token, timeout, what):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            status = self.lib.WaitForStatusChange(_WAIT_MS)
            if status != STATUS_IN_PROGRESS:
                return status
            if deadline is not None and time.monotonic() > deadline:
                self._cancel_if_current(token)
                raise KivTimeout(f"{what} did not end within {timeout} s")

    def _drain(self):
        while True:
            rec = self.lib.GetFirstBlock()
            if not rec:
                return
            block = Block.copy_of(rec.contents)
            self.lib.RemoveFirstBlock()
            yield block

    def _blocks(self, token, request, lba, count, piece, timeout):
        end = lba + count
        piece_lba, piece_end = lba, lba + min(count, piece)
        expected = lba  # the first LBA not yet handed out
        bad = None      # the first unit of this piece with a status, and its status
        ended = False

        def handed_out(block):
            nonlocal expected, bad
            expected = block.lba + block.unit_count
            if bad is None and block.status.count(0) != len(block.status):
                i = next(i for i, s in enumerate(block.status) if s)
                bad = (block.lba + i, block.status[i])

        try:
            last_progress = time.monotonic()
            while True:
                status = self.lib.WaitForStatusChange(_WAIT_MS)
                if token != self._operation:
                    return  # a later operation took the unit and the queue
                for block in self._drain():
                    handed_out(block)
                    yield block
                    # Counted from when the caller is back, not while it works.
                    last_progress = time.monotonic()
                if status == STATUS_IN_PROGRESS:
                    if timeout is not None and time.monotonic() - last_progress > timeout:
                        raise KivTimeout(f"read of LBA {lba} to {end - 1}: nothing arrived for "
                                         f"{timeout} s at LBA {expected}", expected)
                    continue
                # This piece has ended: hand out the blocks its end closed.
                for block in self._drain():
                    handed_out(block)
                    yield block
                if status != 0:
                    ended = True
                    at, where = self._failure_place(bad, expected, piece_lba, piece_end)
                    raise KivError(status, f"read of LBA {lba} to {end - 1} failed {where}", at)
                if piece_end >= end:
                    ended = True
                    return
                if token != self._operation:
                    return  # a later operation took the unit and the queue
                piece_lba, piece_end = piece_end, min(end, piece_end + piece)
                bad = None
                self._access(request, piece_lba, piece_end - piece_lba, None, "read")
                last_progress = time.monotonic()
        finally:
            if not ended:
                self._cancel_if_current(token)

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
