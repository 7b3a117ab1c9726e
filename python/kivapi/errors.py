# SPDX-License-Identifier: Apache-2.0
"""Exceptions of the binding; each carries the library's result code."""

#: GetStatus while an operation is in progress.
STATUS_IN_PROGRESS = 4
#: GetStatus after a cancel.
STATUS_CANCELLED = 3
#: AccessData when write data cannot be cut into chunks.
RESULT_BAD_WRITE = 12
#: A write whose every chunk the unit acknowledged, some only in answers that
#: do not show which chunk they answer: those may not be stored.
RESULT_UNPROVED = 65536
#: The binding's own conditions, numbered as the C++ wrapper numbers its
#: own: the session is not open, no unit has been selected, the unit ended a
#: read before every unit had come, a block did not continue the read; and
#: (the binding's alone) the session is busy with another thread's operation.
RESULT_NOT_OPEN = 102
RESULT_NO_UNIT = 103
RESULT_INCOMPLETE = 105
RESULT_UNEXPECTED_BLOCK = 106
RESULT_BUSY = 110


class KivError(Exception):
    """A call of the library failed. ``code`` is its result: the unit's
    result code for an operation, the network stack's error code for a
    failed send, -1 for an Open that failed, or one of the binding's own
    conditions (RESULT_NOT_OPEN and the others above). ``lba`` is the logical block
    address where an operation stopped, or None."""

    def __init__(self, code, message, lba=None):
        super().__init__(f"{message} (code {code})")
        self.code = code
        self.lba = lba


class KivTimeout(KivError):
    """An operation did not end within the time the caller allowed. The
    binding has cancelled it; ``code`` is 4, the in-progress status."""

    def __init__(self, message, lba=None):
        super().__init__(STATUS_IN_PROGRESS, message, lba)


class KivSuperseded(KivError):
    """A read that another operation of the same thread replaced before it
    had handed out every unit: the library runs one operation at a time, so
    the read was cancelled. ``by`` names the operation that replaced it;
    ``lba`` is the first unit not handed out. ``code`` is 3, cancelled."""

    def __init__(self, message, by, lba):
        super().__init__(STATUS_CANCELLED, message, lba)
        self.by = by


class KivUnproven(KivError):
    """A write that the unit acknowledged, but whose units did not all read
    back as written, also after they were written again. ``runs`` lists
    them as (lba, count) pairs; ``lba`` is the first. ``code`` is
    RESULT_UNPROVED."""

    def __init__(self, message, runs):
        super().__init__(RESULT_UNPROVED, message, runs[0][0] if runs else None)
        self.runs = runs
