#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""kivctl report in a real browser: headless Chromium draws the page, and
the screenshot shows each state's colour where the map has it.

    screenshot_test.py KIVCTL WORKDIR

Exits 77 (skipped) when no Chromium is installed. Chromium runs with its
background networking off, inside the test's private network namespace.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

FINISHED = (0x1A, 0x96, 0x41)
BAD = (0xD7, 0x19, 0x1C)
NOT_TRIED = (0x9E, 0x9E, 0x9E)
RATE = (0x2C, 0x7B, 0xB6)


def make_map(path, ddrescue):
    """1000 units: 0-399 finished, 400-499 bad, 500-999 not tried. A map of
    GNU ddrescue's own has no kivctl lines, and its positions are bytes from
    the device's start."""
    unit = 512
    base = 1000 * unit if ddrescue else 0
    lines = [
        "# Mapfile. Created by kivctl",
        "# Command line: kivctl read 127.0.0.2 --lba 1000 --count 1000 -o img",
        "# Start time:   2026-01-02 03:04:05",
        "# Current time: 2026-01-02 03:04:09",
        "# kivctl unit: 127.0.0.2 KIVSIM / Simulated KIV unit record-sha256=" + "ab" * 32,
        "# kivctl geometry: lba=1000 count=1000 unit-size=512",
        "# kivctl run: start=2026-01-02 03:04:05",
        "# kivctl rate: s=0.0 bytes=0",
        "# kivctl rate: s=1.0 bytes=102400",
        "# kivctl rate: s=2.0 bytes=153600",
        "# kivctl rate: s=3.0 bytes=256000",
        "# current_pos  current_status  current_pass",
        "0x%08X     ?               1" % (base + 500 * unit),
        "#      pos        size  status",
        "0x%08X  0x%08X  +" % (base, 400 * unit),
        "0x%08X  0x%08X  -" % (base + 400 * unit, 100 * unit),
        "0x%08X  0x%08X  ?" % (base + 500 * unit, 500 * unit),
    ]
    if ddrescue:
        lines = [l for l in lines if not l.startswith("# kivctl")]
        lines[0] = "# Mapfile. Created by GNU ddrescue version 1.27"
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    width = height = channels = 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour in (2, 6), (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for x in range(stride):
            a = cur[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                cur[x] = (cur[x] + a) & 0xFF
            elif kind == 2:
                cur[x] = (cur[x] + b) & 0xFF
            elif kind == 3:
                cur[x] = (cur[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[x] = (cur[x] + pred) & 0xFF
        rows.append([tuple(cur[i:i + 3]) for i in range(0, stride, channels)])
        prev = cur
    return width, height, rows


def near(p, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(p, colour))


def main():
    kivctl, work = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("report test: no chromium on PATH; skipped")
        return 77
    os.makedirs(work, exist_ok=True)
    for ddrescue in (False, True):
        check_page(kivctl, chromium, work, "ddrescue" if ddrescue else "img", ddrescue)
    return 0


def check_page(kivctl, chromium, work, name, ddrescue):
    map_path = os.path.join(work, name + ".map")
    page = os.path.join(work, name + ".html")
    shot = os.path.join(work, name + ".png")
    for p in (page, shot):
        if os.path.exists(p):
            os.remove(p)
    make_map(map_path, ddrescue)
    subprocess.run([kivctl, "report", map_path, "-o", page], check=True, timeout=30)
    with open(page) as f:
        html = f.read()
    # The bad range in its table, and each cell's LBAs for the pointer.
    assert "<tr><td>1400</td><td>1499</td><td>100</td>" in html, "no table of bad ranges"
    assert "<title>LBA 1400: bad</title>" in html, "no hover title on the cells"
    with tempfile.TemporaryDirectory() as profile:
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--hide-scrollbars",
                "--window-size=1100,1300", "--screenshot=" + shot, "file://" + page]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium will not start as root otherwise
        subprocess.run(args, check=True, timeout=90, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    width, height, rows = read_png(shot)

    # The bar: the first row with a long stretch of the finished colour.
    bar_y = next((y for y, row in enumerate(rows)
                  if sum(near(p, FINISHED) for p in row) > 200), None)
    assert bar_y is not None, "no map bar in the screenshot"
    row = rows[bar_y + 10]
    coloured = [x for x, p in enumerate(row)
                if near(p, FINISHED) or near(p, BAD) or near(p, NOT_TRIED)]
    left, right = coloured[0], coloured[-1]
    span = right - left + 1
    assert 900 <= span <= 1000, "the bar is %d pixels wide" % span
    for fraction, colour, name in ((0.20, FINISHED, "finished"), (0.39, FINISHED, "finished"),
                                   (0.45, BAD, "bad"), (0.52, NOT_TRIED, "not tried"),
                                   (0.95, NOT_TRIED, "not tried")):
        p = row[left + int(fraction * span)]
        assert near(p, colour), "at %d%% of the bar: %s, not %s" % (fraction * 100, p, name)
    # The grid below it holds all three states, and the chart its line
    # (ddrescue keeps no throughput in its map).
    below = [p for r in rows[bar_y + 60:] for p in r]
    expected = [(FINISHED, "finished"), (BAD, "bad"), (NOT_TRIED, "not tried")]
    if not ddrescue:
        expected.append((RATE, "throughput"))
    for colour, name in expected:
        assert any(near(p, colour) for p in below), "no %s below the bar" % name
    print("report test: %s (%dx%d), bar at y=%d from x=%d to %d: finished, bad and not tried "
          "in their places" % (shot, width, height, bar_y, left, right))


if __name__ == "__main__":
    sys.exit(main())
