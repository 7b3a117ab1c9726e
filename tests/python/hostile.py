# SPDX-License-Identifier: Apache-2.0
"""A unit that answers reads the way a faulty or hostile unit does, for the
cases kivsim cannot play: results that come late and twice, a result of 0
without any data, data of another unit size than asked for.

It lives on its own 127.0.0.x address, port 52293, and sends only to the
host that asked (127.0.0.1 in the tests' namespace). It hears discovery on
the broadcast address, shared, as kivsim does (a wildcard bind would clash
with kivsim's units, whose addresses are theirs alone), and stops after a
bounded time and a bounded number of datagrams.
"""
import socket
import struct
import threading
import time

PORT = 52293
_HEADER = struct.Struct("<BHBHB")          # signature, length, 0, type, 0
_PACKET = struct.Struct("<BBHqqHBBBHH")    # the 29-byte stream-driver record
_DISCOVER, _ANNOUNCE, _STREAM = 3, 2, 6
_STATUS, _ACCESS, _DATA, _CANCEL = 1, 2, 3, 5
_UNITS_PER_DATAGRAM = 3                    # 1536 bytes of 512-byte units


def unit_bytes(lba, unit_size=512):
    """The unit's content at an LBA: the address, repeated."""
    return (struct.pack("<q", lba) * (unit_size // 8 + 1))[:unit_size]


def _packet(cmd, lba=0, count=0, unit_size=512, result=0, access=0, data=b""):
    body = _PACKET.pack(cmd, access, 0, lba, count, 0, 0, 0, 0, unit_size, result) + data
    return _HEADER.pack(2, _HEADER.size + len(body), 0, _STREAM, 0) + body


def _announcement(kiv_str1, zek):
    record = bytearray(654)
    record[0:len(kiv_str1)] = kiv_str1.encode()
    struct.pack_into("<I", record, 637, zek)
    return _HEADER.pack(2, 7 + 654, 0, _ANNOUNCE, 0) + bytes(record)


class HostileUnit:
    """``answer(unit, number, lba, count, unit_size)`` sends what the unit
    says to the ``number``th access request (1-based); the helpers below
    are what it can say."""

    def __init__(self, addr, kiv_str1, answer, duration=60.0, max_datagrams=200000):
        self.addr = addr
        self.kiv_str1 = kiv_str1
        self._answer = answer
        self._deadline = time.monotonic() + duration
        self._left = max_datagrams
        self.requests = []  # (lba, count, unit_size) of every access request heard
        self._host = None
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((addr, PORT))
        self._sock.settimeout(0.05)
        self._discovery = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._discovery.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._discovery.bind(("255.255.255.255", PORT))
        self._discovery.settimeout(0.05)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, args=(s,), daemon=True)
                         for s in (self._sock, self._discovery)]
        for t in self._threads:
            t.start()

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        self._sock.close()
        self._discovery.close()

    # What the unit can say.
    def send(self, datagram):
        if self._left <= 0 or self._host is None or not self._host[0].startswith("127."):
            return
        self._left -= 1
        self._sock.sendto(datagram, self._host)

    def data(self, lba, count, unit_size=512, content=None):
        """Data datagrams for units lba .. lba+count-1, in order."""
        per = max(1, 1536 // unit_size)
        for first in range(lba, lba + count, per):
            n = min(per, lba + count - first)
            body = content if content is not None else b"".join(
                unit_bytes(a, unit_size) for a in range(first, first + n))
            self.send(_packet(_DATA, first, n, unit_size, data=body))
            if (first - lba) % 96 == 0:
                time.sleep(0.0002)  # lets the host's receive buffer keep up

    def result(self, code=0):
        self.send(_packet(_ACCESS, result=code))

    def _serve(self, sock):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                datagram, host = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(datagram) < 7 or datagram[0] != 2 or not host[0].startswith("127."):
                continue
            if datagram[4] == _DISCOVER:
                self._host = host
                self.send(_announcement(self.kiv_str1, 0x7E57))
                continue
            if datagram[4] != _STREAM or len(datagram) < 36 or sock is not self._sock:
                continue
            self._host = host
            cmd, access, _, lba, count, _, _, _, _, unit_size, _ = _PACKET.unpack_from(datagram, 7)
            if cmd == _STATUS:
                self.send(_packet(_STATUS, access=2))  # busy: no need to send the request again
            elif cmd == _CANCEL:
                self.send(_packet(_CANCEL))
            elif cmd == _ACCESS:
                self.requests.append((lba, count, unit_size))
                self._answer(self, len(self.requests), lba, count, unit_size)
