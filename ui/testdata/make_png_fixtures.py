#!/usr/bin/env python3
"""Writes the small PNG fixtures of ui_tests (run by hand; the files are committed)."""
import struct
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, depth, colour, rows, extra=b""):
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)) +
            extra + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


# RGBA, 3x1: (R50 G100 B200 A128), a transparent pixel, an opaque one.
write("rgba.png", png(3, 1, 8, 6, [bytes([50, 100, 200, 128, 10, 20, 30, 0, 50, 100, 200, 255])]))
# Grey, 8 bits, 2x2.
write("grey8.png", png(2, 2, 8, 0, [bytes([0, 255]), bytes([128, 64])]))
# Palette of two entries, the second half transparent (tRNS), 2x1.
write("palette_trns.png", png(2, 1, 8, 3, [bytes([0, 1])],
                              chunk(b"PLTE", bytes([255, 0, 0, 0, 0, 255])) + chunk(b"tRNS", bytes([255, 128]))))
# Opaque RGB, 4x2, rows red then blue.
write("opaque_rgb.png", png(4, 2, 8, 2, [bytes([255, 0, 0] * 4), bytes([0, 0, 255] * 4)]))
# 16 bits per channel RGBA, 1x1: stripped to 8 bits.
write("rgba16.png", png(1, 1, 16, 6, [bytes([0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xff, 0xff])]))
# A PNG cut in the middle of its image data.
whole = png(16, 16, 8, 6, [bytes(range(64))] * 16)
write("truncated.png", whole[:len(whole) // 2])
write("not_png.png", b"this is a text file, not an image\n")


def adam7(width, height, pixel):
    """Scanlines of an Adam7-interlaced 8-bit RGBA image, pass by pass."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    rows = []
    for x0, y0, dx, dy in passes:
        xs, ys = range(x0, width, dx), range(y0, height, dy)
        if xs and ys:
            rows += [b"".join(pixel(x, y) for x in xs) for y in ys]
    return rows


# Interlaced RGBA, 3x3: pixel (x, y) is (R 50x, G 50y, B 200, A 255).
rows = adam7(3, 3, lambda x, y: bytes([50 * x, 50 * y, 200, 255]))
raw = b"".join(b"\0" + row for row in rows)
write("interlaced.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 3, 8, 6, 0, 0, 1)) +
      chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
