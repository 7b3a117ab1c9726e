# SPDX-License-Identifier: Apache-2.0
"""The session's own rules: where the library's trace goes, one session per
process, arguments checked before anything is sent, the LBA in errors, and
reads asked for in bounded pieces."""
import os
import subprocess
import sys

import pytest

import kivapi
from kivapi import session as session_module
from conftest import BAD_CODE, BAD_LBA, REPO, UNITS, pick
from pattern import byte_space

# Opens its own session in a fresh process (the test run's session holds
# the library here), reads 8 units and prints one line of its own. Each line
# goes out in one write: the library's threads write the trace to the same
# standard output meanwhile, and a line that print() wrote in pieces could be
# split by them.
_HOST = """
import os, sys
import kivapi
def say(line):
    sys.stdout.flush()
    os.write(1, (line + "\\n").encode())
given = {} if sys.argv[1] == "~" else {"trace": {"-": None}.get(sys.argv[1], sys.argv[1])}
if sys.argv[2] == "close-only":
    kivapi.load().Close()
else:
    with kivapi.open(**given) as kiv:
        say("environment during the session: %s" % os.environ.get("KIVAPI_TRACE"))
        # Every unit of the fixture: with fewer, the one wanted may not be listed yet.
        kiv.connect(next(u for u in kiv.wait_for_units(UNIT_COUNT, timeout=10)
                         if u.kiv_str1 == "PYTEST"))
        assert sum(b.unit_count for b in kiv.read(0, 8)) == 8
say("host done")
"""


def _run_host(trace, mode="session", env_trace=None):
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    env.pop("KIVAPI_TRACE", None)
    if env_trace is not None:
        env["KIVAPI_TRACE"] = env_trace
    script = _HOST.replace("UNIT_COUNT", str(len(UNITS) + 1))  # "main" is two units
    return subprocess.run([sys.executable, "-c", script, trace, mode], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("trace,env_trace,mode,in_stdout,in_file,environment", [
    # What the session was given ("~": nothing, "-": None), what the
    # environment held, and where the trace went.
    ("~", None, "session", False, False, None),    # off unless asked for
    ("~", "@", "session", False, True, "@"),       # asked for by the environment
    ("-", None, "session", True, False, None),     # the library's own default
    ("off", None, "session", False, False, None),
    ("@", None, "session", False, True, None),
    ("@", "off", "session", False, True, "off"),   # the host's own setting is back after Open
    ("-", "off", "session", False, False, "off"),  # None: the environment decides
    ("-", "@", "close-only", False, True, None),   # the library's first trace line reads it too
])
def test_the_trace_goes_where_the_session_says(registry, sims, tmp_path, trace, env_trace, mode,
                                               in_stdout, in_file, environment):
    path = str(tmp_path / "trace.txt")
    (tmp_path / "trace.txt").write_text("earlier\n")
    out = _run_host(path if trace == "@" else trace, mode,
                    path if env_trace == "@" else env_trace)
    environment = path if environment == "@" else environment
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert out.stdout.endswith("host done\n")
    if mode == "session":
        # A trace piece without a line end may come just before it.
        assert f"environment during the session: {environment}\n" in out.stdout
    assert ("Closing completed" in out.stdout) == in_stdout
    if not in_stdout:
        own = ["host done"] if mode != "session" else \
            [f"environment during the session: {environment}", "host done"]
        assert lines == own, "nothing but the host's own lines on standard output"
    text = (tmp_path / "trace.txt").read_text()
    assert text.startswith("earlier\n")
    if not in_file:
        assert text == "earlier\n"
    elif mode == "session":
        assert text.startswith("earlier\nOpening... CKivDataStrm Listening on UDP Port ")
        assert text.endswith("Closing completed\n")
    else:
        assert text == "earlier\nClosing... Closing completed\n"


# Opens a session with the recovery_ms of argv[2] ("-": not given) and the
# trace in argv[1], and says what the environment held while it was open.
_RECOVERY_HOST = """
import os, sys
import kivapi
arg = sys.argv[2]
kwargs = {} if arg == "-" else {"recovery_ms": None if arg == "None" else int(arg)}
with kivapi.open(trace=sys.argv[1], **kwargs):
    os.write(1, ("environment: %s\\n" % os.environ.get("KIVAPI_RECOVERY_MS")).encode())
"""


@pytest.mark.parametrize("recovery_ms,env,line", [
    # What the session was given, what the environment held, and the
    # library's line at Open.
    ("-", None, "Recovery timer on: 2 ms (KIVAPI_RECOVERY_MS)\n"),
    ("15", None, "Recovery timer on: 15 ms (KIVAPI_RECOVERY_MS)\n"),
    ("0", "20", None),                                             # off for this session
    ("-", "7", "Recovery timer on: 7 ms (KIVAPI_RECOVERY_MS)\n"),  # the host's own setting
    ("None", None, None),                                          # the registry decides
])
def test_the_recovery_timer_is_what_the_session_says(registry, tmp_path, recovery_ms, env, line):
    trace = tmp_path / "trace.txt"
    environ = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    environ.pop("KIVAPI_RECOVERY_MS", None)
    if env is not None:
        environ["KIVAPI_RECOVERY_MS"] = env
    out = subprocess.run([sys.executable, "-c", _RECOVERY_HOST, str(trace), recovery_ms],
                         env=environ, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # The library read it at Open; the host's environment is its own again.
    assert out.stdout == f"environment: {env}\n"
    text = trace.read_text()
    assert text.count("Recovery timer") == (line is not None), text
    if line is not None:
        assert "Listening on UDP Port " in text and line in text


@pytest.mark.parametrize("value,error", [(2001, ValueError), (-1, ValueError), ("5", TypeError),
                                         (2.5, TypeError)])
def test_a_recovery_ms_out_of_range_is_refused(value, error):
    with pytest.raises(error, match="recovery_ms"):
        kivapi.Session(recovery_ms=value)


def test_a_trace_file_that_cannot_be_made_is_refused_before_open(registry, tmp_path):
    out = _run_host(str(tmp_path / "no-such-dir" / "trace.txt"))
    assert out.returncode != 0
    assert f"cannot append the trace to {tmp_path}/no-such-dir/trace.txt" in out.stderr
    assert "Opening..." not in out.stdout


@pytest.mark.parametrize("trace,error", [("", ValueError), (3, TypeError), (b"", ValueError)])
def test_a_trace_that_is_neither_off_nor_a_path_is_refused(trace, error):
    with pytest.raises(error):
        kivapi.Session(trace=trace)


def test_a_second_session_in_the_process_is_refused_plainly(kiv):
    with pytest.raises(kivapi.KivError, match="already open in this process") as e:
        kivapi.open()
    assert e.value.code == -1
    second = kivapi.Session()
    with pytest.raises(kivapi.KivError, match="close that Session first"):
        second.open()
    second.close()  # closing the one that never opened leaves the open one alone
    assert kiv.units()
    assert kiv.status() != kivapi.STATUS_IN_PROGRESS


class _Recorder:
    """The library, with the names of the exports called through it and the
    (qLba, qCount) of every AccessData."""

    def __init__(self, lib):
        self._lib = lib
        self.called = []
        self.requests = []

    def __getattr__(self, name):
        self.called.append(name)
        fn = getattr(self._lib, name)
        if name != "AccessData":
            return fn

        def access(kind, param, lba, count, *rest):
            self.requests.append((lba, count))
            return fn(kind, param, lba, count, *rest)
        return access


_BAD_ARGUMENTS = [
    # call, exception, a piece of its message
    (lambda k: k.read(-1, 8), ValueError, "lba -1"),
    (lambda k: k.read(0, -1), ValueError, "count -1"),
    (lambda k: k.read(2**63, 1), ValueError, "lba"),
    (lambda k: k.read(2**63 - 1, 2), ValueError, "count 2"),
    (lambda k: k.read(0, 8, unit_size=0), ValueError, "unit_size 0"),
    (lambda k: k.read(0, 8, unit_size=65536), ValueError, "unit_size 65536"),
    (lambda k: k.read(0, 8, kind=0x101), ValueError, "kind 257"),
    (lambda k: k.read(0, 8, flags=-1), ValueError, "flags -1"),
    (lambda k: k.read(0, 8, param=65536), ValueError, "param 65536"),
    (lambda k: k.read(0, 8, bparam=256), ValueError, "bparam 256"),
    (lambda k: k.read(0, 8, timeout=0), ValueError, "timeout"),
    (lambda k: k.read("0", 8), TypeError, "lba must be an integer"),
    (lambda k: k.read(True, 8), TypeError, "lba must be an integer, not bool"),
    (lambda k: k.read(0, 8, unit_size=True), TypeError, "unit_size must be an integer, not bool"),
    (lambda k: k.write(0, [0] * 512), TypeError, "data must be a bytes-like object, not list"),
    (lambda k: k.write(0, 512), TypeError, "data must be a bytes-like object, not int"),
    (lambda k: k.write(0, "x" * 512), TypeError, "data must be a bytes-like object, not str"),
    (lambda k: k.read(0, 1.5), TypeError, "count must be an integer"),
    (lambda k: k.write(-5, bytes(512)), ValueError, "lba -5"),
    (lambda k: k.write(2**63 - 1, bytes(1024)), ValueError, "beyond the last LBA"),
    (lambda k: k.write(0, bytes(512), unit_size=0), ValueError, "unit_size 0"),
    (lambda k: k.connect(-1), ValueError, "unit index -1"),
]


@pytest.mark.parametrize("call,error,message", _BAD_ARGUMENTS)
def test_arguments_are_checked_before_anything_is_sent(kiv, main_unit, monkeypatch, call, error,
                                                      message):
    lib = _Recorder(kiv.lib)
    monkeypatch.setattr(kiv, "lib", lib)
    with pytest.raises(error, match=message):
        call(kiv)
    assert not {"AccessData", "ConnectToKIV", "RemoveAllBlocks"} & set(lib.called)


def test_a_read_of_no_units_sends_nothing(kiv, main_unit, monkeypatch):
    lib = _Recorder(kiv.lib)
    monkeypatch.setattr(kiv, "lib", lib)
    assert list(kiv.read(0, 0)) == []
    assert "AccessData" not in lib.called


@pytest.mark.parametrize("piece_bytes", [16 << 20, 65536])  # one request; the third of four fails
def test_a_failed_read_names_the_first_bad_unit(kiv, main_unit, monkeypatch, piece_bytes):
    monkeypatch.setattr(session_module, "READ_PIECE_BYTES", piece_bytes)
    with pytest.raises(kivapi.KivError) as e:
        list(kiv.read(BAD_LBA - 300, 400))
    assert (e.value.code, e.value.lba) == (BAD_CODE, BAD_LBA)
    assert str(e.value) == (f"read of LBA {BAD_LBA - 300} to {BAD_LBA + 99} failed at LBA "
                            f"{BAD_LBA} (unit status 0xE0) (code {BAD_CODE})")


@pytest.mark.parametrize("lba,size,unit_size,code", [
    (0, 4096, 4096, 12),
    (BAD_LBA, 1024, 512, BAD_CODE),
])
def test_a_failed_write_names_its_lba(kiv, main_unit, lba, size, unit_size, code):
    with pytest.raises(kivapi.KivError) as e:
        kiv.write(lba, bytes(size), unit_size=unit_size)
    assert (e.value.code, e.value.lba) == (code, lba)
    assert f"at LBA {lba}" in str(e.value)


@pytest.mark.parametrize("lba,count,unit_size,piece_bytes", [
    (10, 1000, 512, 2 * 65536),      # pieces of 256 units: 10, 266, 522, 778
    (0, 300000, 1, 65536),           # pieces of one block of single bytes
])
def test_a_read_asks_in_pieces_and_yields_the_blocks_of_one_request(
        kiv, main_unit, image, monkeypatch, lba, count, unit_size, piece_bytes):
    monkeypatch.setattr(session_module, "READ_PIECE_BYTES", piece_bytes)
    lib = _Recorder(kiv.lib)
    monkeypatch.setattr(kiv, "lib", lib)
    blocks = list(kiv.read(lba, count, unit_size=unit_size))
    piece = piece_bytes // unit_size
    assert lib.requests == [(s, min(piece, lba + count - s)) for s in range(lba, lba + count, piece)]
    assert [b.lba for b in blocks] == list(range(lba, lba + count, 65536 // unit_size))
    data = b"".join(b.data for b in blocks)
    if unit_size == 512:
        assert data == image[1][lba * 512:(lba + count) * 512]
    else:
        assert data[:1000] == byte_space(lba, 1000) and len(data) == count
    assert kiv.status() == 0


def test_leaving_a_read_early_cancels_it_and_asks_no_more(kiv, monkeypatch):
    pick(kiv, "SLOW")
    monkeypatch.setattr(session_module, "READ_PIECE_BYTES", 4 * 65536)  # 512 units, 2.6 s
    lib = _Recorder(kiv.lib)
    monkeypatch.setattr(kiv, "lib", lib)
    it = kiv.read(0, 1000)
    first = next(it)
    assert (first.lba, first.unit_count) == (0, 128)
    it.close()
    assert lib.requests == [(0, 512)]
    assert kiv.status() == kivapi.STATUS_CANCELLED
