# SPDX-License-Identifier: Apache-2.0
"""Python binding of KivAPI, the host library for KIV network storage units.

    import kivapi
    with kivapi.open() as kiv:
        units = kiv.wait_for_units(1)  # fewer than asked for when the time ran out
        kiv.connect(units[0])
        for block in kiv.read(0, 1024):
            ...

``kivapi.load()`` gives the fifteen exports themselves, with their C types.
The library's running trace is off unless asked for: ``KIVAPI_TRACE`` in
the environment, or ``kivapi.open(trace=...)``: a file to append to, or None
for the library's own default, standard output.
"""
from .errors import (RESULT_BUSY, RESULT_INCOMPLETE, RESULT_NO_UNIT, RESULT_NOT_OPEN,
                     RESULT_UNEXPECTED_BLOCK, RESULT_UNPROVED, STATUS_CANCELLED, STATUS_IN_PROGRESS,
                     KivError, KivSuperseded, KivTimeout, KivUnproven)
from .native import load
from .records import KivDataBlock, KivInfo, MapSumEl
from .session import (DEFAULT_RECOVERY_MS, READ, READ_PIECE_BYTES, SUMMARY_MAP, WRITE, Reader,
                      Session, _FROM_ENVIRONMENT)
from .units import Block, MapEntry, Unit

__version__ = "0.1.0"

__all__ = [
    "DEFAULT_RECOVERY_MS", "Block", "KivDataBlock", "KivError", "KivInfo", "KivSuperseded",
    "KivTimeout", "KivUnproven", "MapEntry", "MapSumEl", "READ", "RESULT_BUSY",
    "RESULT_INCOMPLETE", "RESULT_NO_UNIT", "RESULT_NOT_OPEN", "RESULT_UNEXPECTED_BLOCK",
    "RESULT_UNPROVED", "Reader",
    "READ_PIECE_BYTES", "STATUS_CANCELLED", "STATUS_IN_PROGRESS", "SUMMARY_MAP", "Session", "Unit",
    "WRITE", "load", "open",
]


# Named like io.open, which it shadows only inside this package.
def open(library=None, trace=_FROM_ENVIRONMENT, recovery_ms=_FROM_ENVIRONMENT):  # noqa: A001
    """Loads the library (see ``load``), opens it and returns the Session;
    use it in a ``with`` block so that it is closed. ``trace`` and
    ``recovery_ms``: see Session."""
    session = Session(library, trace, recovery_ms)
    session.open()
    return session
