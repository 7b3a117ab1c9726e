# SPDX-License-Identifier: Apache-2.0
"""The Wireshark dissector, checked on a capture of a real session: the
library (through the Python binding) against kivsim, on lo in a private
network namespace, plus firmware-service, type-11 and bad-signature
datagrams sent by the test. Needs tshark; run inside tests/netns-run.sh with
KIVAPI_LIBRARY and KIVSIM set (tests/ecosystem/run.sh does)."""
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import kiv_session as ks

HERE = pathlib.Path(__file__).resolve().parent
LUA = HERE.parents[1] / "tools" / "wireshark" / "kiv.lua"
SUMMARY = [(1, 100), (2, 50), (0x7F, -5)]
FW_KEY, FW_CMD = 0xA5C3F00F, -1
FW_PARAMS = (0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x1122334455667788)
FW_DATA = bytes(range(256))
FIELDS = [
    "frame.number", "ip.dst", "udp.srcport", "kiv.signature", "kiv.length", "kiv.type", "kiv.svc.cmd",
    "kiv.info.kiv_str1", "kiv.info.kiv_str2", "kiv.info.source_str1", "kiv.info.source_str2",
    "kiv.info.m1", "kiv.info.m2", "kiv.info.m3", "kiv.info.version", "kiv.info.zek", "kiv.info.terminal",
    "kiv.strm.cmd", "kiv.strm.access", "kiv.strm.status", "kiv.strm.flags.later", "kiv.strm.lba",
    "kiv.strm.count", "kiv.strm.unit_size", "kiv.strm.result", "kiv.strm.param", "kiv.strm.bparam",
    "kiv.data.len", "kiv.data", "kiv.map.entries", "kiv.map.type", "kiv.map.value", "kiv.map.terminator",
    "kiv.fw.key", "kiv.fw.cmd", "kiv.fw.param1", "kiv.fw.param2", "kiv.fw.result1", "kiv.fw.data",
    "kiv.signature.bad", "kiv.short", "ip.src", "_ws.col.Info", "kiv.strm.sent_as", "kiv.strm.repeat",
]
UNIT_ARGS = ["--kiv-str1", "SHARK", "--kiv-str2", "Capture unit", "--source-str1", "lo",
             "--source-str2", "netns", "--kiv-version", "0x0304", "--m1", "11", "--m2", "12", "--m3", "13",
             "--zek", "0xBEEF", "--terminal", "0x77", "--rate", "2000000"] + \
            [a for t, v in SUMMARY for a in ("--summary", f"{t}:{v}")]


# Datagrams that end inside their record; receivers read the rest as zeros.
SHORT = {
    "2": struct.pack("<BHBHB", 2, 661, 0, 2, 0) + b"SHORTUNIT\0",
    "9": struct.pack("<BHBHB", 2, 292, 0, 9, 0) + struct.pack("<IbI", 7, 3, 7),
    "6": struct.pack("<BHBHB", 2, 36, 0, 6, 0) + b"\x03\x00\x00\x00\x05",
    "1": b"\x02\x03",
}


def _scrambled_fw():
    words = struct.pack("<QQQ", *FW_PARAMS) + FW_DATA  # 280 bytes: 70 words
    key = struct.pack("<I", FW_KEY)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(words))
    rec = struct.pack("<Ib", FW_KEY, FW_CMD) + body
    return struct.pack("<BHBHB", 2, 7 + len(rec), 0, 9, 0) + rec


# A host's access requests of its own (to a unit address nobody holds):
# (bAccess, wFlags, qLba, qCount, data units), and what each was.
REQUESTS = [
    (3, 0x0000, 200, 2, 2, "first"),
    (3, 0x0080, 202, 2, 2, "next chunk"),
    (3, 0x0080, 202, 2, 2, "repeat"),       # the same chunk once more: a real resend
    (3, 0x0080, 204, 1, 1, "next chunk"),
    (1, 0x0000, 300, 8, 0, "first"),
    (1, 0x0080, 300, 8, 0, "repeat"),
    (1, 0x0080, 304, 4, 0, "re-request"),   # the rest of the read after a gap
    (1, 0x0001, 400, 8, 0, "first"),        # the host's own flags mean nothing here
    (3, 0x0081, 500, 2, 2, "continued"),    # no request before it in this conversation
]
# From 127.0.0.7 to 127.0.0.8: the last one from another port, so another conversation.
REQUEST_PORTS = [40001] * 8 + [40002]


def _request(access, flags, lba, count, units):
    record = struct.pack("<BBHqqHBBBHH", 2, access, flags, lba, count, 0, 0, 0, 0, 512, 0)
    body = record + bytes(units * 512)
    return struct.pack("<BHBHB", 2, 7 + len(body), 0, 6, 0) + body


def _send_requests():
    # After kivsim has stopped, so that no unit answers them.
    socks = {}
    try:
        for (access, flags, lba, count, units, _), port in zip(REQUESTS, REQUEST_PORTS):
            if port not in socks:
                socks[port] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks[port].bind(("127.0.0.7", port))
            socks[port].sendto(_request(access, flags, lba, count, units), ("127.0.0.8", 52293))
    finally:
        for s in socks.values():
            s.close()


def _provoke():
    # From a unit's port on an address of its own, to a port nobody uses.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # kivsim holds 0.0.0.0:52293
        s.bind(("127.0.0.9", 52293))
        for datagram in (_scrambled_fw(), struct.pack("<BHBHB", 2, 10, 0, 11, 0) + b"xyz",
                         struct.pack("<BHBHB", 3, 36, 0, 6, 0) + bytes(29), *SHORT.values()):
            s.sendto(datagram, ("127.0.0.1", 40000))


def _start_capture(path):
    cap = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp port 52293", "-w", str(path)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    for line in cap.stderr:
        if "Capture started" in line:  # "Capturing on" comes before dumpcap takes packets
            return cap
        if time.monotonic() > deadline:
            break
    cap.kill()
    pytest.fail("tshark did not start capturing")


def _decode(path):
    cmd = ["tshark", "-r", str(path), "-X", f"lua_script:{LUA}", "-T", "fields", "-E", "separator=\t",
           "-E", "occurrence=a", "-E", "aggregator=|"] + [a for f in FIELDS for a in ("-e", f)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120, check=True).stdout
    verbose = subprocess.run(cmd[:5] + ["-V"], capture_output=True, text=True, timeout=120, check=True).stdout
    assert "Lua Error" not in verbose
    return [dict(zip(FIELDS, line.split("\t"))) for line in out.splitlines()]


@pytest.fixture(scope="module")
def packets(tmp_path_factory):
    names = sorted(name for _, name in socket.if_nameindex())
    if names != ["lo"]:
        pytest.exit(f"refusing to run: interfaces {names}; run through tests/netns-run.sh", returncode=2)
    work = tmp_path_factory.mktemp("capture")
    key = work / "registry" / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Orvantis" / "ZEK"
    key.mkdir(parents=True)
    (key / "KivNetworkAdapterIpAddress").write_bytes(b"127.0.0.1\0")
    env = dict(os.environ, KIVAPI_REGISTRY_ROOT=str(work / "registry"))
    cap = _start_capture(work / "session.pcapng")
    sim = subprocess.Popen([os.environ["KIVSIM"], "--duration", "60", *UNIT_ARGS],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert sim.stdout.readline().startswith("kivsim: unit")
        host = subprocess.run([sys.executable, str(HERE / "kiv_session.py")], env=env,
                              capture_output=True, text=True, timeout=60)
        assert host.returncode == 0, host.stderr + host.stdout[-2000:]
        _provoke()
        sim.terminate()
        sim.wait(timeout=10)
        _send_requests()
        time.sleep(0.5)  # let the capture take the last datagrams
    finally:
        sim.terminate()
        sim.wait(timeout=10)
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=20)
    keep = os.environ.get("KIV_CAPTURE_KEEP")
    if keep:  # for people: the capture to open in Wireshark
        shutil.copy(work / "session.pcapng", keep)
    return _decode(work / "session.pcapng")


def _rows(packets, **want):
    return [p for p in packets if all(p[k] == v for k, v in want.items())]


def _from_unit(p):
    return p["udp.srcport"] == "52293"


def test_every_datagram_is_decoded_with_its_header(packets):
    session = [p for p in packets if p["ip.src"] != "127.0.0.9"]
    assert len(session) > 20
    for p in session:
        assert p["kiv.type"] != "", p
        assert p["kiv.length"] != ""


def test_discovery_request(packets):
    (p,) = _rows(packets, **{"kiv.type": "3"})
    assert (p["ip.dst"], p["kiv.length"], p["kiv.svc.cmd"], p["_ws.col.Info"]) == \
        ("255.255.255.255", "24", "42", "DiscoverService")


def test_announcement_carries_the_kivinfo_fields(packets):
    (p,) = _rows(packets, **{"kiv.type": "2", "ip.src": "127.0.0.2"})
    assert p["kiv.length"] == "661"
    assert [p[f"kiv.info.{k}"] for k in ("kiv_str1", "kiv_str2", "source_str1", "source_str2")] == \
        ["SHARK", "Capture unit", "lo", "netns"]
    assert [int(p[f"kiv.info.{k}"], 0) for k in ("m1", "m2", "m3", "version", "zek", "terminal")] == \
        [11, 12, 13, 0x0304, 0xBEEF, 0x77]


def test_read_request_and_its_data(packets):
    req = [p for p in _rows(packets, **{"kiv.strm.cmd": "2", "kiv.strm.access": "1"}) if not _from_unit(p)]
    first = req[0]
    assert (first["kiv.strm.lba"], first["kiv.strm.count"], first["kiv.strm.unit_size"]) == \
        (str(ks.READ_LBA), str(ks.READ_UNITS), "512")
    assert (first["kiv.length"], first["kiv.strm.flags.later"], first["kiv.strm.sent_as"]) == \
        ("36", "0", "first")
    data = _rows(packets, **{"kiv.strm.cmd": "3"})[:ks.READ_UNITS // 2]
    assert [(p["kiv.strm.lba"], p["kiv.strm.count"], p["kiv.data.len"]) for p in data] == \
        [(str(lba), "2", "1024") for lba in range(0, ks.READ_UNITS, 2)]
    assert all(len(p["kiv.data"].replace(":", "")) == 2048 for p in data)


def test_write_chunks_carry_the_hosts_data(packets):
    chunks = [p for p in _rows(packets, **{"kiv.strm.cmd": "2", "kiv.strm.access": "3"})
              if not _from_unit(p) and p["ip.src"] != "127.0.0.7"]
    assert [(p["kiv.strm.lba"], p["kiv.strm.count"], p["kiv.data.len"], p["kiv.strm.flags.later"])
            for p in chunks] == [("100", "2", "1024", "0"), ("102", "2", "1024", "1"),
                                 ("104", "1", "512", "1")]
    # The later chunks carry 0x0080, yet none of them is a resend.
    assert [(p["kiv.strm.sent_as"], p["kiv.strm.repeat"]) for p in chunks] == \
        [("first", "0"), ("next chunk", "0"), ("next chunk", "0")]
    assert [p["_ws.col.Info"] for p in chunks] == [
        "AccessData Write LBA=100 count=2 unit=512", "AccessData Write LBA=102 count=2 unit=512 (next chunk)",
        "AccessData Write LBA=104 count=1 unit=512 (next chunk)"]
    sent = b"".join(bytes.fromhex(p["kiv.data"].replace(":", "")) for p in chunks)
    assert sent == ks.WRITE_DATA
    acks = [p for p in _rows(packets, **{"kiv.strm.cmd": "2"}) if _from_unit(p)]
    assert all(p["kiv.strm.result"] == "0" for p in acks) and len(acks) >= 4  # 3 chunks and the read


def test_summary_map_entries(packets):
    (p,) = [p for p in _rows(packets, **{"kiv.strm.cmd": "4"})]
    assert p["kiv.map.entries"] == str(len(SUMMARY))
    assert p["kiv.map.type"].split("|") == [f"0x{t:02x}" for t, _ in SUMMARY] + ["0x00"]
    assert p["kiv.map.value"].split("|") == [str(v) for _, v in SUMMARY] + ["0"]
    assert p["kiv.map.terminator"] == "1"


def test_status_and_cancel_both_ways(packets):
    status = _rows(packets, **{"kiv.strm.cmd": "1"})
    assert any(not _from_unit(p) and p["kiv.length"] == "36" for p in status)
    assert any(_from_unit(p) and p["kiv.strm.status"] in ("1", "2", "3") for p in status)
    cancel = _rows(packets, **{"kiv.strm.cmd": "5"})
    assert [_from_unit(p) for p in cancel] == [False, True]
    assert cancel[1]["kiv.strm.result"] == "0"


def test_firmware_service_is_unscrambled(packets):
    (p,) = _rows(packets, **{"kiv.type": "9", "kiv.fw.key": f"0x{FW_KEY:08x}"})
    assert (int(p["kiv.fw.key"], 0), int(p["kiv.fw.cmd"])) == (FW_KEY, FW_CMD)
    assert tuple(int(p[f"kiv.fw.{k}"], 0) for k in ("param1", "param2", "result1")) == FW_PARAMS
    assert bytes.fromhex(p["kiv.fw.data"].replace(":", "")) == FW_DATA


def test_type_11_and_a_bad_signature(packets):
    (t11,) = _rows(packets, **{"kiv.type": "11"})
    assert t11["_ws.col.Info"] == "Type11"
    bad = [p for p in packets if p["kiv.signature.bad"] != ""]
    assert [p["kiv.signature"] for p in bad] == ["3"]


def test_short_datagrams_are_decoded_as_far_as_they_go(packets):
    sent = {p["kiv.type"] or "1": p for p in _rows(packets, **{"ip.src": "127.0.0.9"})}
    assert sent["2"]["kiv.info.kiv_str1"] == "SHORTUNIT" and sent["2"]["kiv.info.zek"] == ""
    assert sent["2"]["kiv.short"] != ""
    # The firmware record's missing bytes are zeros before unscrambling.
    assert (sent["9"]["kiv.fw.key"], sent["9"]["kiv.fw.cmd"]) == ("0x00000007", "3")
    assert int(sent["9"]["kiv.fw.param1"], 0) == 0x0000000700000000
    assert (sent["6"]["kiv.strm.cmd"], sent["6"]["kiv.strm.lba"], sent["6"]["kiv.short"]) == ("3", "", "1")
    assert sent["1"]["kiv.signature"] == "2" and sent["1"]["kiv.length"] == ""


def test_the_later_bit_is_told_apart_from_a_real_repeat(packets):
    sent = _rows(packets, **{"ip.src": "127.0.0.7"})
    assert [(p["kiv.strm.lba"], p["kiv.strm.sent_as"], p["kiv.strm.repeat"]) for p in sent] == \
        [(str(lba), label, "1" if label == "repeat" else "0") for _, _, lba, _, _, label in REQUESTS]
    for p, (_, _, _, _, _, label) in zip(sent, REQUESTS):
        assert p["_ws.col.Info"].endswith("" if label == "first" else f" ({label})"), p["_ws.col.Info"]
