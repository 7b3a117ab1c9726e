# SPDX-License-Identifier: Apache-2.0
"""The fifteen exports of libKivAPI.so / KivAPI.dll with their C types.

``load()`` finds the library in this order: the path in the environment
variable KIVAPI_LIBRARY; a copy next to this package's modules (or in the
folder above them); the system loader.
"""
import ctypes
import ctypes.util
import os
import sys

from .records import KivDataBlock, KivInfo, MapSumEl

ENV_LIBRARY = "KIVAPI_LIBRARY"

# name: (result type, argument types); the C calling convention on every OS.
PROTOTYPES = {
    "AccessData": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint16, ctypes.c_int64, ctypes.c_int64,
                                    ctypes.c_uint16, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_void_p]),
    "CancelCurrentOperation": (ctypes.c_int32, []),
    "Close": (None, []),
    "ConnectToKIV": (ctypes.c_int32, [ctypes.c_uint32]),
    "GetFirstBlock": (ctypes.POINTER(KivDataBlock), []),
    "GetKivInfo": (ctypes.c_int32, [ctypes.c_uint32, ctypes.POINTER(KivInfo)]),
    "GetMapSumElArray": (ctypes.POINTER(MapSumEl), []),
    "GetNumberOfBlocks": (ctypes.c_int32, []),
    "GetNumberOfKIVs": (ctypes.c_int32, []),
    "GetStatus": (ctypes.c_int32, []),
    "Open": (ctypes.c_int32, []),
    "RefreshAvailableKIVs": (ctypes.c_int32, []),
    "RemoveAllBlocks": (None, []),
    "RemoveFirstBlock": (None, []),
    "WaitForStatusChange": (ctypes.c_int32, [ctypes.c_uint16]),
}


def _file_names():
    if sys.platform == "win32":
        return ["KivAPI.dll"]
    return ["libKivAPI.so.0", "libKivAPI.so"]


def _candidates():
    env = os.environ.get(ENV_LIBRARY)
    if env:
        # An explicit choice: no silent fall-back to another copy.
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(d, n) for d in (here, os.path.dirname(here)) for n in _file_names()]
    found = [p for p in found if os.path.isfile(p)]
    system = ctypes.util.find_library("KivAPI")
    return found + ([system] if system else []) + _file_names()


def _bind(dll):
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(dll, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return dll


_loaded = {}


def load(path=None):
    """Returns the library with its prototypes set. The library holds one
    process-wide stream object, so each path is loaded once per process."""
    errors = []
    for candidate in [path] if path else _candidates():
        if candidate in _loaded:
            return _loaded[candidate]
        try:
            dll = ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(f"{candidate}: {e}")
            continue
        _loaded[candidate] = _bind(dll)
        return _loaded[candidate]
    raise OSError("kivapi: cannot load the KivAPI library; set " + ENV_LIBRARY + ". Tried:\n  " +
                  "\n  ".join(errors))
