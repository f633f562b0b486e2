#!/usr/bin/env python3
"""Writes the two placeholder wordmarks (1358x402 RGBA PNG) the contact sheet draws until the real artwork
comes: "TARV" in block letters, light ink for the dark theme and dark ink for the light theme."""
import struct
import sys
import zlib

W, H = 1358, 402
GLYPHS = {
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
}


def png(path, ink):
    cell = 46
    text = "TARV"
    width = len(text) * 5 * cell + (len(text) - 1) * cell
    x0, y0 = (W - width) // 2, (H - 7 * cell) // 2
    on = set()
    for n, ch in enumerate(text):
        for r, row in enumerate(GLYPHS[ch]):
            for c, bit in enumerate(row):
                if bit == "1":
                    on.add((n * 6 + c, r))
    rows = bytearray()
    for y in range(H):
        rows.append(0)
        gy = (y - y0) // cell if y >= y0 else -1
        for x in range(W):
            gx = (x - x0) // cell if x >= x0 else -1
            rows += bytes(ink + (255,)) if (gx, gy) in on else b"\0\0\0\0"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1]
    png(out + "/logo_wordmark_dark.png", (0xF5, 0xF5, 0xF5))
    png(out + "/logo_wordmark_light.png", (0x1A, 0x1A, 0x1A))
