#!/usr/bin/env python3
"""Writes a small camera RAW file in the DNG layout: a little-endian TIFF whose first directory is an
uncompressed 16-bit Bayer mosaic (RGGB, CFA photometric) with the colour facts a raw converter needs
(black and white levels, ColorMatrix1 for D65, AsShotNeutral) and a dark border outside its ActiveArea, so
that the mosaic is larger than the picture. The scene: a grey ramp across the top, a neutral grey patch and
red, green and blue patches below. EXIF and GPS are left to exiftool.

usage: make_dng.py OUT.dng [--orientation N]
"""
import struct
import sys

MOSAIC_W, MOSAIC_H = 264, 184
TOP, LEFT, BOTTOM, RIGHT = 4, 4, 180, 260  # the ActiveArea: a 256 x 176 picture
BLACK, WHITE = 256, 4095
# The camera's answer to a neutral object (green 1): a grey patch renders neutral once white-balanced.
NEUTRAL = (0.55, 1.0, 0.72)
# XYZ (D65) to camera, row-major, in ten-thousandths.
COLOR_MATRIX = (6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846)


def scene(x, y):
    """The balanced linear scene value (r, g, b) in 0..1 at picture coordinates."""
    if y < 44:
        v = 0.02 + 0.9 * x / 255.0
        return (v, v, v)
    if 60 <= y < 160:
        if 8 <= x < 64:
            return (0.18, 0.18, 0.18)
        if 72 <= x < 128:
            return (0.60, 0.10, 0.08)
        if 136 <= x < 192:
            return (0.10, 0.45, 0.12)
        if 200 <= x < 248:
            return (0.08, 0.12, 0.55)
    return (0.05, 0.05, 0.05)


def mosaic():
    rows = []
    for my in range(MOSAIC_H):
        row = []
        for mx in range(MOSAIC_W):
            if not (TOP <= my < BOTTOM and LEFT <= mx < RIGHT):
                row.append(BLACK)
                continue
            y, x = my - TOP, mx - LEFT
            # RGGB from the ActiveArea's corner.
            c = (0 if x % 2 == 0 else 1) if y % 2 == 0 else (1 if x % 2 == 0 else 2)
            value = scene(x, y)[c] * NEUTRAL[c]
            row.append(min(WHITE, BLACK + int(round(value * (WHITE - BLACK)))))
        rows.append(struct.pack("<%dH" % MOSAIC_W, *row))
    return b"".join(rows)


def rational(x, den=10000):
    return (int(round(x * den)), den)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    out = args[0]
    orientation = 1
    if "--orientation" in args:
        orientation = int(args[args.index("--orientation") + 1])
    make, model = b"Tarv\0", b"Tarv Test Sensor\0"
    # (tag, type, values): types 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL.
    entries = [
        (254, 4, [0]),
        (256, 4, [MOSAIC_W]),
        (257, 4, [MOSAIC_H]),
        (258, 3, [16]),
        (259, 3, [1]),
        (262, 3, [32803]),
        (271, 2, make),
        (272, 2, model),
        (273, 4, None),  # StripOffsets, filled in below
        (274, 3, [orientation]),
        (277, 3, [1]),
        (278, 4, [MOSAIC_H]),
        (279, 4, [MOSAIC_W * MOSAIC_H * 2]),
        (284, 3, [1]),
        (33421, 3, [2, 2]),
        (33422, 1, [0, 1, 1, 2]),
        (50706, 1, [1, 4, 0, 0]),
        (50707, 1, [1, 1, 0, 0]),
        (50708, 2, model),
        (50714, 4, [BLACK]),
        (50717, 4, [WHITE]),
        (50721, 10, [rational(v / 10000.0) for v in COLOR_MATRIX]),
        (50728, 5, [rational(v) for v in NEUTRAL]),
        (50778, 3, [21]),
        (50829, 4, [TOP, LEFT, BOTTOM, RIGHT]),
    ]
    entries.sort(key=lambda e: e[0])
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 10: 8}
    ifd_at = 8
    ifd_size = 2 + 12 * len(entries) + 4
    data_at = ifd_at + ifd_size
    blobs = []

    def encode(t, values):
        if t == 2:
            return bytes(values)
        if t == 1:
            return bytes(values)
        if t == 3:
            return struct.pack("<%dH" % len(values), *values)
        if t == 4:
            return struct.pack("<%dI" % len(values), *values)
        if t == 5:
            return b"".join(struct.pack("<II", n, d) for n, d in values)
        if t == 10:
            return b"".join(struct.pack("<ii", n, d) for n, d in values)
        raise ValueError(t)

    # Out-of-line values first, then the mosaic (word-aligned).
    pixels = mosaic()
    encoded = []
    for tag, t, values in entries:
        if tag == 273:
            encoded.append((tag, t, 1, None))
            continue
        raw = encode(t, values)
        count = len(values)
        encoded.append((tag, t, count, raw))
    offset = data_at
    placed = []
    for tag, t, count, raw in encoded:
        if raw is not None and len(raw) > 4:
            if offset % 2:
                blobs.append(b"\0")
                offset += 1
            placed.append((tag, t, count, raw, offset))
            blobs.append(raw)
            offset += len(raw)
        else:
            placed.append((tag, t, count, raw, None))
    if offset % 2:
        blobs.append(b"\0")
        offset += 1
    strip_at = offset
    ifd = struct.pack("<H", len(placed))
    for tag, t, count, raw, at in placed:
        if tag == 273:
            field = struct.pack("<I", strip_at)
        elif at is not None:
            field = struct.pack("<I", at)
        else:
            field = raw + b"\0" * (4 - len(raw))
        ifd += struct.pack("<HHI", tag, t, count) + field
    ifd += struct.pack("<I", 0)
    with open(out, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_at))
        f.write(ifd)
        f.write(b"".join(blobs))
        f.write(pixels)


if __name__ == "__main__":
    main()
