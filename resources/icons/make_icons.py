#!/usr/bin/env python3
"""Draws the application icon (a white ring with a quill stroke on a rounded teal square) and
writes the PNG sizes the desktop entry uses plus the raw 32x32 RGBA window icon as C++ data.

    resources/icons/make_icons.py   # rewrites the PNGs and src/shell/window_icon.cpp
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def coverage(x, y):
    """Colour of the point (x, y) in the unit square, as (r, g, b, a) floats."""
    # Rounded square background.
    r = 0.2
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    if dx * dx + dy * dy > r * r:
        return (0.0, 0.0, 0.0, 0.0)
    bg = (0.09, 0.42, 0.47, 1.0)
    # Ring.
    d = math.hypot(x - 0.47, y - 0.46)
    if 0.20 < d < 0.30:
        return (1.0, 1.0, 1.0, 1.0)
    # Quill stroke: a thick diagonal from the ring to the lower right corner.
    t = ((x - 0.55) + (y - 0.55)) / 2.0
    off = abs((x - 0.55) - (y - 0.55)) / math.sqrt(2.0)
    if 0.0 <= t <= 0.24 and off < 0.05 - 0.12 * t:
        return (1.0, 1.0, 1.0, 1.0)
    return bg


def render(size, samples=4):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage((px + (sx + 0.5) / samples) / size,
                                 (py + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = samples * samples
            a = acc[3] / n
            rgb = [acc[i] / acc[3] if acc[3] else 0.0 for i in range(3)]
            pixels += bytes([round(rgb[0] * 255), round(rgb[1] * 255), round(rgb[2] * 255),
                             round(a * 255)])
    return bytes(pixels)


def png(size, rgba):
    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(size, render(size)))
    icon = render(32)
    assert len(icon) == 4096
    lines = []
    for i in range(0, len(icon), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in icon[i:i + 16]) + ",")
    source = (
        "// The default window icon, 32 by 32 pixels, 8-bit RGBA (drawn by\n"
        "// resources/icons/make_icons.py).\n"
        "#include \"shell/configuration.h\"\n\n"
        "namespace shell {\nnamespace {\n\n"
        "constexpr std::uint8_t kPixels[4096] = {\n" + "\n".join(lines) + "\n};\n\n"
        "}  // namespace\n\n"
        "std::span<const std::uint8_t> default_window_icon() { return kPixels; }\n\n"
        "}  // namespace shell\n")
    with open(os.path.join(ROOT, "src", "shell", "window_icon.cpp"), "w") as f:
        f.write(source)


if __name__ == "__main__":
    main()
