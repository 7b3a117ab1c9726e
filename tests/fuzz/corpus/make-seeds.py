#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the fuzz targets that take datagrams, programs,
map files and traces (one directory per target, beside this script). The
seeds are kept in git; run this again after changing it.

    tests/fuzz/corpus/make-seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(length, wtype):
    return struct.pack("<BHBHB", 2, length, 0, wtype, 0)


def strmdrv(cmd, access=0, flags=0, lba=0, count=0, unit_size=0, result=0, status=(0, 0),
            data=b""):
    rec = struct.pack("<BBHqqHBBBHH", cmd, access, flags, lba, count, 0, 0, status[0], status[1],
                      unit_size, result)
    return header(36 + len(data), 6) + rec + data


def pattern(lba, count, unit):
    return bytes(((lba + i // unit) * 7 + i) & 0xFF for i in range(count * unit))


def announcement(str1=b"KIVSIM", str2=b"Simulated KIV unit 1"):
    info = bytearray(654)
    info[0:len(str1)] = str1
    info[17:17 + len(str2)] = str2
    info[50:56] = b"kivsim"
    info[91:104] = b"pattern image"
    struct.pack_into("<H", info, 635, 0x100)
    struct.pack_into("<I", info, 637, 0x5A10)
    struct.pack_into("<I", info, 641, 1)
    return header(661, 2) + bytes(info)


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- recvloop
# [op] then [who][len lo][len hi][bytes]; who 0: the selected unit, 1:
# another unit, 2: a wrong port. op 1: read 64 units at 0, 2: write 64, 3:
# summary map, 4: cancel.
def dgram(who, d, length=None):
    n = len(d) if length is None else length
    return bytes([who]) + struct.pack("<H", n) + d


def recvloop():
    data = b"".join(dgram(0, strmdrv(3, lba=l, count=2, unit_size=512, data=pattern(l, 2, 512)))
                    for l in range(0, 64, 2))
    write("recvloop", "read", b"\x01" + data + dgram(0, strmdrv(2)))
    write("recvloop", "read-with-strays",
          b"\x01" + dgram(1, strmdrv(3, lba=0, count=2, unit_size=512, data=pattern(0, 2, 512))) +
          dgram(2, strmdrv(2, result=7)) + dgram(0, strmdrv(1, access=3)) +
          dgram(0, strmdrv(1, access=0)) + data[:3000])
    write("recvloop", "too-long", b"\x00" + dgram(0, b"\x02", 1601) + dgram(0, b"\x02", 1600) +
          dgram(0, b"", 2047) + dgram(0, b""))
    write("recvloop", "announcements", b"\x00" + dgram(1, announcement(b"B")) +
          dgram(0, announcement(b"A\n\x1e")) + dgram(2, announcement()))
    acks = b"".join(dgram(0, strmdrv(2, lba=l, count=2)) for l in range(0, 64, 2))
    write("recvloop", "write", b"\x02" + acks)
    write("recvloop", "summary-map",
          b"\x03" + dgram(0, strmdrv(4, data=struct.pack("<qB", 100, 1) + bytes(9))))


# ---------------------------------------------------------------- openclose
# [shape][value bytes]; shape 0: a value file, 1: no value, 2: a directory
# in its place, 3: no key, 4: a link to the bytes, 5: a file in the key's place.
def openclose():
    for i, value in enumerate([b"127.0.0.1\0", b"\0", b"", b"0.0.0.0\0", b"127.1\0",
                               b"0x7f.0.0.1\0", b"10.0.0.1\0", b"255.255.255.255\0",
                               b"127.0.0.1", b"1" * 40, b" 127.0.0.1\0", b"127.0.0.1\0junk"]):
        write("openclose", "value-%02d" % i, b"\x00" + value)
    for shape in range(1, 6):
        write("openclose", "shape-%d" % shape, bytes([shape]) + b"127.0.0.1\0")


# ---------------------------------------------------------------- wideaccess
# [answers] then steps. answers 0: a unit that answers anything, 1 to 4: one
# that answers only chunks it heard (echo, next and done, first chunk, zeros).
# Steps: 0 access [kind][lba 8][count 8][unit][flags], 1 ack [how]... (with
# answers 1 to 4: [how][back]), 2 data [mode][count]..., 3 data (with answers
# 1 to 4: deliver [back]), 4 status [s], 5 timer, 6 cancel, 7 drain.
def access(kind, lba, count, unit1=False, flags=0):
    return bytes([0, kind]) + struct.pack("<QQ", lba & (2**64 - 1), count & (2**64 - 1)) + \
        bytes([1 if unit1 else 0, flags])


def wa(name, steps, answers=0):
    write("wideaccess", name, bytes([answers]) + steps)


def heard(answers, back=0):
    """The unit hears the chunk sent `back` before the last, and answers it."""
    return bytes([3, back, 1, 0, 0])


def wideaccess():
    top = 2**63 - 1
    wa("write-at-the-top", access(1, top - 2, 9) + b"\x01\x00" * 6 + b"\x07")
    wa("write-wraps", access(1, 2**64 - 3, 6) + b"\x01\x00" * 4)
    wa("write-bytes", access(1, 2**40, 2500, True) + b"\x01\x00" * 4 +
          b"\x01\x01\x01\x02\x05\x01\x00")
    wa("write-stale-and-wild", access(1, 5, 8) + b"\x01\x02\x01" +
          b"\x01\x03" + struct.pack("<QQ", 7, 2**63) + b"\x01\x00\x04\x03\x05\x01\x00")
    wa("write-negative-count", access(1, 0, -5) + access(1, 0, 0) +
          access(1, 0, -(2**63)))
    wa("read-at-minus-one", access(0, -1, 6) + b"\x02\x00\x01" * 3 +
          b"\x01\x01\x07")
    wa("read-gap-and-wild", access(0, top - 3, 8) + b"\x02\x00\x01" +
          b"\x02\x02\x04\x01" + b"\x02\x01" + struct.pack("<Q", 2**63 + 5) + b"\x00" +
          b"\x02\x00\x01\x05\x02\x00\x02\x01\x01\x07")
    wa("read-bytes", access(0, 2**62, 3000, True) + b"\x02\x80\xff" * 3 +
          b"\x04\x00\x04\x03\x05\x07")
    wa("read-count-minus-one", access(0, 100, -1) + b"\x02\x00\x02" * 2 +
          b"\x01\x01\x07")
    wa("summary-then-write", access(2, 0, 0) + b"\x06" +
          access(1, 2**50, 4) + b"\x01\x00\x01\x00")
    # Units that answer only what they heard. Each chunk heard and answered:
    # the write ends with proof, and the unit holds it whole.
    for answers, name in ((1, "echo"), (2, "next"), (3, "first-chunk"), (4, "zeros")):
        wa("heard-" + name, access(1, 1000, 9) + heard(answers) * 5 + b"\x07", answers)
    # A chunk lost on its way, sent again by the timer.
    wa("heard-echo-lost-chunk", access(1, 5000, 8) + heard(1) * 2 + b"\x05\x05" +
       heard(1) * 2 + b"\x05" + heard(1), 1)
    # A second write, answered with the first one's answers: late answers
    # that must prove nothing of it.
    wa("heard-echo-stale", access(1, 100, 6) + heard(1) * 3 + access(1, 200, 6) +
       b"\x01\x00\x01\x01\x00\x02\x01\x00\x03\x05", 1)
    wa("heard-next-stale", access(1, 100, 6) + heard(2) * 3 + access(1, 104, 6) +
       b"\x03\x00" + b"\x01\x00\x02\x01\x00\x03\x01\x00\x01\x05", 2)
    # A read whose answer comes before its last datagram.
    wa("read-answer-before-data", access(0, 300, 6) + b"\x02\x00\x01" * 2 +
       b"\x01\x00" + b"\x02\x00\x01\x07")


# ---------------------------------------------------------------- mapfile
def mapfile():
    head = ("# Mapfile. Created by kivctl\n# Command line: kivctl read 0 --lba 100 --count 10 -o img\n"
            "# Start time:   2026-12-22 10:00:00\n# Current time: 2026-12-22 10:00:03\n"
            "# kivctl unit: 127.0.0.2 KIVSIM / Simulated KIV unit record-sha256=" + "a" * 64 + "\n")
    geo = "# kivctl geometry: lba=%d count=%d unit-size=%d\n"
    runs = "# current_pos  current_status  current_pass\n0x00000600     ?               1\n" \
           "#      pos        size  status\n"
    write("mapfile", "finished", (head + geo % (100, 10, 512) + "# Finished\n" + runs +
                                  "0x00000000  0x00001400  +\n").encode())
    write("mapfile", "mixed", (head + geo % (100, 10, 512) + runs + "0x00000000  0x00000600  +\n"
                               "0x00000600  0x00000400  -\n0x00000A00  0x00000A00  ?\n").encode())
    write("mapfile", "bytes-crlf", (head + geo % (7, 4, 1) + runs).replace("\n", "\r\n").encode() +
          b"0 2 +\r\n2 2 -\r\n")
    write("mapfile", "huge-count", (head + geo % (0, 2**55, 512) + runs +
                                    "0x0 0x7FFFFFFFFFFFFE00 +\n0x7FFFFFFFFFFFFE00 0x7FFFFFFFFFFFFE00 +\n").encode())
    write("mapfile", "largest", (head + geo % (0, 2**54 - 1, 512) + runs +
                                 "0x0 0x7FFFFFFFFFFFFE00 +\n").encode())
    write("mapfile", "ddrescue-plain", b"# Mapfile. Created by GNU ddrescue\n0x0 + 1\n0x0 0x800 +\n")


# ---------------------------------------------------------------- tracescanner
# Two bytes of piece-size seed, then the trace.
def tracescanner():
    unit = ("\nCKivDataStrm: KIV v100 33554559: KIVSIM Simulated KIV unit 1 (M1/0/0)\n"
            "   ZEK:5A10  KIVTerminal:1\n   Source: kivsim pattern image\n")
    marker = "\x1ekivctl-sync:k3y:%d\x1e"
    traces = {
        "open-and-units": "Opening... CKivDataStrm Listening on UDP Port CC47\n\nCKivDataStrm sent "
                          "DiscoverService request to all.\nOpening Completed\n" + unit +
                          marker % 1 + unit.replace("33554559", "50331775"),
        "read-with-gap": "\nS=0; R=0(exp:96); R=4(exp:2); \nS=2; R=2(exp:8); \nAll AccessData LBAs "
                         "have been received.\n\nStrmPktCmd_AccessData Response Error: 0\nSaveEnd; "
                         "\nOperation is completed. Error: 0\n" + marker % 2,
        "write-acks": "\nS=10; \nStrmPktCmd_AccessData Response Error: 0\n\nS=12; \nStrmPktCmd_Access"
                      "Data Response Error: 7\n\nS=14; ss.s\nSent Status request to 127.0.0.2\n"
                      "\nOperation is completed. Error: 4\n",
        "open-failure": "Opening... bind() failed with error 10049\nCKivDataStrm failed to open\n",
        "hostile-escaped": unit.replace("image", "x\\x0ACKivDataStrm: KIV v100 150995071: A B (M1/0/0)"
                                        "\\x1E\\x1B[2J"),
        "hostile-raw": unit.replace("image", "x\nCKivDataStrm: KIV v100 150995071: A B (M1/0/0)\n"
                                    "   ZEK:1  KIVTerminal:2\n   Source: a b\n\x1e\x1b[2J\x7f") +
                       "\x1e\x1ekivctl-sync:k3y:12x\x1e" + marker % 9,
        "windows": unit.replace("\n", "\r\n") + "\r\nOperation is completed. Error: 0\r\n",
        "write-unproven": "\nS=10; \nStrmPktCmd_AccessData Response Error: 0\n\nS=12; \nStrmPkt"
                          "CmdAccessData Response Error: 0\n\nWrite not proven: LBA=12 Count=2\n"
                          "\nWrite not proven: LBA=014 Count=2\n\nOperation is completed. "
                          "Error: 65536\n\nWrite not proven: LBA=9223372036854775807 Count=1\n",
    }
    for i, (name, text) in enumerate(sorted(traces.items())):
        write("tracescanner", name, bytes([i * 37 & 0xFF, 0]) + text.encode("latin-1"))


recvloop()
openclose()
wideaccess()
mapfile()
tracescanner()
