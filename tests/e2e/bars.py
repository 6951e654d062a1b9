#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Finds the gauges' black bars in a screenshot.

    bars.py [--ordered] SHOT.ppm LENGTH:ROWS ...

A bar row's gauge is 241 pixels wide with a 1-pixel black frame; a bar of p
percent is black from the frame's left edge to x = trunc(240 * p / 100), so
on every pixel row through the bar (away from the percent text) there is a
run of exactly that many black pixels, counting the frame's left pixel.
Each LENGTH:ROWS asks for at least ROWS pixel rows holding a black run of
exactly LENGTH pixels. With --ordered the runs must also appear top to
bottom in the order given (the first pixel row of each). Exit status 0 when
all of it holds, 1 otherwise, with what was found on stderr.
"""

import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("not an 8-bit P6 file: " + path)
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def black_runs(width, height, pixels):
    """Yields (y, length) for every horizontal run of pure black pixels."""
    stride = width * 3
    black = b"\0\0\0"
    for y in range(height):
        row = pixels[y * stride:(y + 1) * stride]
        x = 0
        while x < width:
            start = row.find(black, x * 3)
            while start >= 0 and start % 3:
                start = row.find(black, start + 1)
            if start < 0:
                break
            x = start // 3
            end = x
            while end < width and row[end * 3:end * 3 + 3] == black:
                end += 1
            yield y, end - x
            x = end


def main(argv):
    ordered = len(argv) > 1 and argv[1] == "--ordered"
    args = argv[2:] if ordered else argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    wanted = [tuple(int(v) for v in arg.split(":")) for arg in args[1:]]
    width, height, pixels = read_ppm(args[0])
    rows = {}
    for y, length in black_runs(width, height, pixels):
        rows.setdefault(length, set()).add(y)
    ok = True
    tops = []
    for length, count in wanted:
        found = rows.get(length, set())
        top = min(found) if found else None
        print(f"run {length}: {len(found)} rows, first at y={top}", file=sys.stderr)
        if len(found) < count:
            ok = False
        tops.append(top if top is not None else -1)
    if ok and ordered and tops != sorted(tops):
        print(f"runs out of order: {tops}", file=sys.stderr)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
