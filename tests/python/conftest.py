# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the binding's tests: a private registry that binds the library
to 127.0.0.1, simulated units (the kivsim program) on 127.0.0.2 and up, and
one open session for the whole run (the library has one stream object per
process).

Run through tests/netns-run.sh, with KIVAPI_LIBRARY (libKivAPI.so) and
KIVSIM (the kivsim program) set; tests/ecosystem/run.sh does all of that.
"""
import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import kivapi  # noqa: E402

IMAGE_UNITS = 4096
BAD_LBA, BAD_COUNT, BAD_CODE = 3000, 4, 9
SUMMARY = [(1, 100), (2, 50), (7, 123456789012)]
SLOW_SUMMARY_RESULT = 5

# Each kivsim process is one kind of unit; all answer discovery.
UNITS = {
    "main": ["--units", "2", "--kiv-str1", "PYTEST", "--kiv-str2", "Binding test unit",
             "--source-str1", "src one", "--source-str2", "src two", "--kiv-version", "515",
             "--m1", "7", "--m2", "8", "--m3", "9", "--zek", "256", "--terminal", "32",
             "--bad-range", f"{BAD_LBA}:{BAD_COUNT}:{BAD_CODE}"]
            + [a for t, v in SUMMARY for a in ("--summary", f"{t}:{v}")],
    # Hears and announces, but every data datagram and response is lost.
    "dead": ["--addr", "127.0.0.4", "--kiv-str1", "DEAD", "--drop", "data=1", "--drop", "response=1"],
    # 200 kB/s: a read of 1000 units lasts about 2.5 s.
    "slow": ["--addr", "127.0.0.5", "--kiv-str1", "SLOW", "--rate", "200000",
             "--summary-result", str(SLOW_SUMMARY_RESULT)],
    # 2 GiB of kivsim's pattern, for reads and writes of a size that shows
    # in the host's memory.
    "big": ["--addr", "127.0.0.6", "--kiv-str1", "BIG", "--pattern-units", str(4 << 20)],
    # Acknowledgements that prove no chunk: the first comes twice and the
    # second chunk is lost, so the copy stands in for its answer.
    "zeros": ["--addr", "127.0.0.7", "--kiv-str1", "ZEROS", "--ack-fields", "zero",
              "--duplicate", "response@1", "--drop", "in:data@2"],
    # The same kind of acknowledgements, and no read data ever arrive.
    "unreadable": ["--addr", "127.0.0.8", "--kiv-str1", "UNREADABLE", "--ack-fields", "zero",
                   "--drop", "data=1"],
}


def _require(var):
    value = os.environ.get(var)
    if not value:
        pytest.exit(f"set {var} (tests/ecosystem/run.sh does)", returncode=2)
    return value


@pytest.fixture(scope="session", autouse=True)
def private_netns():
    # The library broadcasts discovery; outside a namespace of our own it
    # would leave the machine.
    names = sorted(name for _, name in socket.if_nameindex())
    if names != ["lo"]:
        pytest.exit(f"refusing to run: interfaces {names}; run through tests/netns-run.sh", returncode=2)


@pytest.fixture(scope="session")
def registry(tmp_path_factory, private_netns):
    root = tmp_path_factory.mktemp("registry")
    key = root / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Orvantis" / "ZEK"
    key.mkdir(parents=True)
    (key / "KivNetworkAdapterIpAddress").write_bytes(b"127.0.0.1\0")
    os.environ["KIVAPI_REGISTRY_ROOT"] = str(root)
    return root


@pytest.fixture(scope="session")
def image(tmp_path_factory):
    data = os.urandom(IMAGE_UNITS * 512)
    path = tmp_path_factory.mktemp("image") / "unit.img"
    path.write_bytes(data)
    return path, data


@pytest.fixture(scope="session")
def sims(image, private_netns):
    kivsim = _require("KIVSIM")
    procs = []
    try:
        for name, args in UNITS.items():
            extra = ["--image", str(image[0])] if name == "main" else []
            p = subprocess.Popen([kivsim, "--duration", "300", *args, *extra],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            procs.append(p)
            line = p.stdout.readline()  # "kivsim: unit ..." once its sockets are bound
            if not line.startswith("kivsim: unit"):
                pytest.fail(f"kivsim {name} did not start: {line}{p.stdout.read()}")
        yield procs
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=10)


@pytest.fixture(scope="session")
def kiv(registry, sims):
    _require("KIVAPI_LIBRARY")
    with kivapi.open() as session:
        listed = session.wait_for_units(len(UNITS) + 1, timeout=10)  # "main" is two units
        assert len(listed) >= len(UNITS) + 1, listed
        yield session


def pick(kiv, kiv_str1, zek=None):
    """Selects the unit with these record fields and returns it."""
    for unit in kiv.units():
        if unit.kiv_str1 == kiv_str1 and (zek is None or unit.zek == zek):
            kiv.connect(unit)
            return unit
    raise LookupError(f"no unit {kiv_str1} {zek}")


@pytest.fixture
def main_unit(kiv):
    return pick(kiv, "PYTEST", 256)


def wait_idle(kiv, timeout=5.0):
    """Waits until no operation is in progress; returns the status."""
    deadline = time.monotonic() + timeout
    while kiv.status() == kivapi.STATUS_IN_PROGRESS and time.monotonic() < deadline:
        time.sleep(0.01)
    return kiv.status()
