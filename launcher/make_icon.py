#!/usr/bin/env python3
"""Draws the launcher's icon and writes corvane_win_v2.ico.

Six 32-bit images (16 to 256 pixels square): a rounded tile in a blue-to-teal
gradient with a white ring open to the right, a stylised C. The 256-pixel
image is stored as PNG, the others as bottom-up BGRA bitmaps with an AND mask,
which is what the icon loader expects. Run it again after changing the art:
    python3 launcher/make_icon.py launcher/corvane_win_v2.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4


def coverage_tile(u, v):
    """1 inside the rounded square tile (coordinates 0..1), else 0."""
    radius = 0.22
    margin = 0.03
    dx = max(abs(u - 0.5) - (0.5 - margin - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - margin - radius), 0.0)
    return 1.0 if dx * dx + dy * dy <= radius * radius else 0.0


def coverage_ring(u, v):
    """1 on the ring of the C: a band around the centre, open to the right."""
    dx, dy = u - 0.5, v - 0.5
    distance = math.hypot(dx, dy)
    if not 0.20 <= distance <= 0.32:
        return 0.0
    angle = math.degrees(math.atan2(-dy, dx))
    return 0.0 if -40.0 < angle < 40.0 else 1.0


def pixel(size, x, y):
    """Straight-alpha RGBA of one pixel, averaged over a supersample grid."""
    tile = ring = 0.0
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            u = (x + (sx + 0.5) / SUPERSAMPLE) / size
            v = (y + (sy + 0.5) / SUPERSAMPLE) / size
            tile += coverage_tile(u, v)
            ring += coverage_tile(u, v) * coverage_ring(u, v)
    samples = SUPERSAMPLE * SUPERSAMPLE
    tile /= samples
    ring /= samples
    if tile == 0.0:
        return (0, 0, 0, 0)
    t = (x + y) / (2.0 * size)
    base = (0x1f + (0x12 - 0x1f) * t, 0x5f + (0xa8 - 0x5f) * t, 0xd8 + (0x9c - 0xd8) * t)
    mix = ring / tile
    rgb = tuple(round(c + (255 - c) * mix) for c in base)
    return (*rgb, round(255 * tile))


def render(size):
    """Rows top to bottom of RGBA tuples."""
    return [[pixel(size, x, y) for x in range(size)] for y in range(size)]


def bitmap_entry(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(colour) + bytes(mask)


def png_entry(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_file():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append(png_entry(size, rows) if size == 256 else bitmap_entry(size, rows))
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        edge = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "corvane_win_v2.ico"
    with open(target, "wb") as f:
        f.write(icon_file())
