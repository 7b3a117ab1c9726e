# SPDX-License-Identifier: Apache-2.0
"""The binding's C side: prototypes and record layouts agree with KivAPI.h,
and the library is found where the binding promises to look."""
import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

import kivapi
from kivapi import errors, native, session  # noqa: F401 (the modules the names are in)

HEADER = (REPO / "KivAPI" / "include" / "KivAPI.h").read_text()

C_TYPES = {
    "int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "int64_t": ctypes.c_int64,
    "uint16_t": ctypes.c_uint16, "uint8_t": ctypes.c_uint8, "void": None,
    "const void *": ctypes.c_void_p, "KivInfo *": ctypes.POINTER(kivapi.KivInfo),
    "const KivDataBlock *": ctypes.POINTER(kivapi.KivDataBlock),
    "const MapSumEl *": ctypes.POINTER(kivapi.MapSumEl),
}


def _header_prototypes():
    found = {}
    for ret, name, args in re.findall(
            r"^KIVAPI_EXPORT\s+([^;(]+?)\s*KIVAPI_CALL\s+(\w+)\s*\(([^)]*)\)", HEADER, re.M):
        params = [] if args.strip() == "void" else [
            re.sub(r"\s*\b\w+$", "", a.strip()).replace("*", " *").replace("  ", " ").strip()
            for a in args.split(",")]
        found[name] = (ret.strip().replace("*", " *").replace("  ", " ").strip(), params)
    return found


def test_every_export_has_the_headers_types():
    header = _header_prototypes()
    assert sorted(header) == sorted(native.PROTOTYPES)
    for name, (ret, params) in header.items():
        restype, argtypes = native.PROTOTYPES[name]
        assert C_TYPES[ret] == restype, name
        assert [C_TYPES[p] for p in params] == argtypes, name


@pytest.mark.parametrize("record", ["KivInfo", "MapSumEl", "KivDataBlock"])
def test_record_layout_matches_the_headers_checks(record):
    cls = getattr(kivapi, record)
    size = re.search(rf"sizeof\({record}\) == (\d+)", HEADER)
    assert ctypes.sizeof(cls) == int(size.group(1))
    offsets = re.findall(rf"offsetof\({record}, (\w+)\) == (\d+)", HEADER)
    assert offsets
    for field, offset in offsets:
        assert getattr(cls, field).offset == int(offset), field


def test_the_environment_variable_is_used_without_fall_back(monkeypatch, tmp_path):
    missing = str(tmp_path / "libKivAPI.so")
    monkeypatch.setenv(native.ENV_LIBRARY, missing)
    with pytest.raises(OSError, match="libKivAPI.so"):
        native.load()


def test_a_library_next_to_the_package_is_found(tmp_path):
    shutil.copytree(REPO / "python" / "kivapi", tmp_path / "kivapi")
    shutil.copy(os.environ["KIVAPI_LIBRARY"], tmp_path / "kivapi" / "libKivAPI.so")
    env = {k: v for k, v in os.environ.items() if k != native.ENV_LIBRARY}
    env["LD_LIBRARY_PATH"] = ""
    out = subprocess.run(
        [sys.executable, "-c", "import kivapi.native as n; d = n.load(); print(d._name)"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30, check=True)
    assert out.stdout.strip() == str(tmp_path / "kivapi" / "libKivAPI.so")


def _header_value(name):
    match = re.search(rf"^#define {name} \(?(-?\d+)\)?$", HEADER, re.M) or \
        re.search(rf"\b{name} = (\d+)", HEADER)
    assert match, name
    return int(match.group(1))


SETTINGS = (REPO / "KivAPI" / "contracts" / "KivSettings.h").read_text()


def _setting(name):
    match = re.search(rf'constexpr const char \*{name} = "([^"]*)";', SETTINGS)
    assert match, name
    return match.group(1)


# The binding keeps its own copies of the header's numbers and the settings'
# names, since Python cannot include C: they must agree.
@pytest.mark.parametrize("ours, theirs", [
    ("errors.STATUS_IN_PROGRESS", "KIV_STATUS_IN_PROGRESS"),
    ("errors.STATUS_CANCELLED", "KIV_RESULT_CANCELLED"),
    ("errors.RESULT_BAD_WRITE", "KIV_RESULT_CANNOT_CHUNK"),
    ("errors.RESULT_UNPROVED", "KIV_RESULT_UNPROVED"),
    ("session.WRITE", "StrmPktAccess_Write"),
    ("session.SUMMARY_MAP", "StrmPktAccess_SummaryMap"),
])
def test_the_bindings_numbers_are_the_headers(ours, theirs):
    module, name = ours.split(".")
    assert getattr(getattr(kivapi, module), name) == _header_value(theirs)


@pytest.mark.parametrize("ours, theirs", [
    ("ENV_TRACE", "kTraceVariable"),
    ("ENV_RECOVERY", "kRecoveryVariable"),
])
def test_the_bindings_variables_are_the_librarys(ours, theirs):
    assert getattr(kivapi.session, ours) == _setting(theirs)
