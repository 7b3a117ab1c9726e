"""A Pythonic layer over the exports: open and close as a context manager,
units as objects, reads as iterators of blocks, writes and the summary map
as calls that return when the unit has answered."""
import ctypes
import time

from . import native
from .errors import STATUS_IN_PROGRESS, KivError, KivTimeout
from .records import KivInfo
from .units import Block, MapEntry, Unit

#: Access kinds; every kind other than WRITE and SUMMARY_MAP reads.
READ = 1
WRITE = 3
SUMMARY_MAP = 6

# How long one wait in the library lasts: short, so that time-outs and the
# blocks of a read are seen promptly.
_WAIT_MS = 50
# A unit map holds at most 173 entries and its terminator.
_MAX_MAP_ENTRIES = 174


class Session:
    """The library opened once for this process. The library has a single
    stream object, so there is at most one open Session at a time; units
    found stay listed across sessions."""

    def __init__(self, library=None):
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
        if self.lib.Open() != 1:
            raise KivError(-1, "Open failed (see the library's trace)")
        self._open = True

    def close(self):
        if self._open:
            self._open = False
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
        index = unit.index if isinstance(unit, Unit) else int(unit)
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
        Raises KivError with the unit's result when the read fails (after the
        blocks that did arrive), and KivTimeout, after cancelling, when no
        block and no end came for ``timeout`` seconds (None: no limit).
        Leaving the iteration early cancels the read. (A unit that ends a
        read with result 4, which counts as success, looks like a read still
        in progress to every export: such a read ends in KivTimeout.)"""
        if kind in (WRITE, SUMMARY_MAP):
            raise ValueError("kind must be a read kind")
        self.lib.RemoveAllBlocks()  # blocks of an earlier read are not this read's
        token = self._start(kind, param, lba, count, flags, bparam, unit_size, None)
        return self._blocks(token, timeout)

    def write(self, lba, data, unit_size=512, *, flags=0, param=0, bparam=0, timeout=30.0):
        """Writes ``data`` (a whole number of units) from ``lba`` on and
        returns once the unit has acknowledged the last chunk."""
        data = bytes(data)
        if unit_size <= 0 or len(data) % unit_size:
            raise ValueError(f"{len(data)} bytes are not a whole number of {unit_size}-byte units")
        buf = ctypes.create_string_buffer(data, len(data)) if data else None
        token = self._start(WRITE, param, lba, len(data) // max(unit_size, 1), flags, bparam, unit_size, buf)
        result = self._wait_end(token, timeout, "write")
        if result != 0:
            raise KivError(result, f"write of {len(data)} bytes at LBA {lba} failed")

    def summary_map(self, *, timeout=10.0):
        """Asks the unit for its summary map; returns its entries in order,
        without the terminator."""
        token = self._start(SUMMARY_MAP, 0, 0, 0, 0, 0, 512, None)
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

    def _start(self, kind, param, lba, count, flags, bparam, unit_size, write_buf):
        self._operation += 1
        rc = self.lib.AccessData(kind, param, lba, count, flags, bparam, unit_size,
                                 ctypes.cast(write_buf, ctypes.c_void_p) if write_buf else None)
        # The library now holds this operation's pointer (or none); the
        # previous buffer is free, this one must live until the next start.
        self._write_data = write_buf
        if rc != 0:
            raise KivError(rc, "AccessData failed")
        return self._operation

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

    def _blocks(self, token, timeout):
        ended = False
        try:
            last_progress = time.monotonic()
            while True:
                status = self.lib.WaitForStatusChange(_WAIT_MS)
                if token != self._operation:
                    return  # a later operation took the unit and the queue
                for block in self._drain():
                    yield block
                    # Counted from when the caller is back, not while it works.
                    last_progress = time.monotonic()
                if status != STATUS_IN_PROGRESS:
                    break
                if timeout is not None and time.monotonic() - last_progress > timeout:
                    raise KivTimeout(f"read: nothing arrived for {timeout} s")
            # Blocks closed by the final response.
            yield from self._drain()
            ended = True
            if status != 0:
                raise KivError(status, "read failed")
        finally:
            if not ended:
                self._cancel_if_current(token)
