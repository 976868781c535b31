#!/usr/bin/env python3
"""Draws the application icon (a rounded teal square with a white Z) at every size the program and the
desktop file use, into icons/. Run again only when the design changes; the PNGs are committed."""
import struct
import zlib
from pathlib import Path

SIZES = [16, 24, 32, 48, 64, 128, 256]
SUPER = 4  # samples per pixel edge, for smooth edges


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def on_letter(x, y):
    stroke = 0.13
    if 0.24 <= x <= 0.76 and (0.22 <= y <= 0.22 + stroke or 0.78 - stroke <= y <= 0.78):
        return True
    # The diagonal from the top right to the bottom left.
    if 0.22 <= y <= 0.78:
        t = (y - 0.22) / 0.56
        centre = 0.76 - stroke / 2 - t * (0.52 - stroke)
        return abs(x - centre) <= stroke * 0.62
    return False


def pixel(size, px, py):
    teal, white = (0x12, 0x8C, 0x7E), (0xFF, 0xFF, 0xFF)
    acc = [0, 0, 0, 0]
    for sy in range(SUPER):
        for sx in range(SUPER):
            x = (px + (sx + 0.5) / SUPER) / size
            y = (py + (sy + 0.5) / SUPER) / size
            if not inside_rounded_square(x, y, 0.2):
                continue
            colour = white if on_letter(x, y) else teal
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 255
    samples = SUPER * SUPER
    covered = acc[3] // 255
    if covered == 0:
        return (0, 0, 0, 0)
    return tuple(acc[i] // covered for i in range(3)) + (acc[3] // samples,)


def png(size):
    rows = b""
    for py in range(size):
        rows += b"\0" + b"".join(bytes(pixel(size, px, py)) for px in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


folder = Path(__file__).resolve().parent.parent / "icons"
folder.mkdir(exist_ok=True)
for size in SIZES:
    (folder / f"{size}x{size}.png").write_bytes(png(size))
