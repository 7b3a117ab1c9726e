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


class KivError(Exception):
    """A call of the library failed. ``code`` is its result: the unit's
    result code for an operation, the network stack's error code for a
    failed send, -1 for an Open that failed. ``lba`` is the logical block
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


class KivUnproven(KivError):
    """A write that the unit acknowledged, but whose units did not all read
    back as written, also after they were written again. ``runs`` lists
    them as (lba, count) pairs; ``lba`` is the first. ``code`` is
    RESULT_UNPROVED."""

    def __init__(self, message, runs):
        super().__init__(RESULT_UNPROVED, message, runs[0][0] if runs else None)
        self.runs = runs
