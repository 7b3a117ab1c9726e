"""Python binding of KivAPI, the host library for KIV network storage units.

    import kivapi
    with kivapi.open() as kiv:
        unit = kiv.wait_for_units(1)[0]
        kiv.connect(unit)
        for block in kiv.read(0, 1024):
            ...

``kivapi.load()`` gives the fifteen exports themselves, with their C types.
The library writes its running trace to the process's standard output, or
where ``kivapi.open(trace=...)`` says: "off", or a file to append to.
"""
from .errors import (RESULT_UNPROVED, STATUS_CANCELLED, STATUS_IN_PROGRESS, KivError, KivTimeout,
                     KivUnproven)
from .native import load
from .records import KivDataBlock, KivInfo, MapSumEl
from .session import (DEFAULT_RECOVERY_MS, READ, READ_PIECE_BYTES, SUMMARY_MAP, WRITE, Session,
                      _FROM_ENVIRONMENT)
from .units import Block, MapEntry, Unit

__version__ = "0.1.0"

__all__ = [
    "DEFAULT_RECOVERY_MS", "Block", "KivDataBlock", "KivError", "KivInfo", "KivTimeout",
    "KivUnproven", "MapEntry", "MapSumEl", "READ", "RESULT_UNPROVED",
    "READ_PIECE_BYTES", "STATUS_CANCELLED", "STATUS_IN_PROGRESS", "SUMMARY_MAP", "Session", "Unit",
    "WRITE", "load", "open",
]


def open(library=None, trace=None, recovery_ms=_FROM_ENVIRONMENT):  # noqa: A001 - like io.open
    """Loads the library (see ``load``), opens it and returns the Session;
    use it in a ``with`` block so that it is closed. ``trace`` and
    ``recovery_ms``: see Session."""
    session = Session(library, trace, recovery_ms)
    session.open()
    return session
