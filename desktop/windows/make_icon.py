#!/usr/bin/env python3
"""Makes the Windows program's icon from the square logo PNG: a .ico holding the sizes Windows
asks for (16 to 48 for lists, title bars and the tray, 64 for large views) as 32-bit images
with alpha, and the 256-pixel image as the PNG itself, as Windows keeps its large icons.

    make_icon.py <logo.png> <out.ico>

Python's standard library alone: the PNG is decoded here (8-bit RGB or RGBA, not interlaced),
and each size is an area average of the logo with its colours weighted by their alpha.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64)


def fail(text):
    sys.stderr.write("make_icon: %s\n" % text)
    sys.exit(1)


def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        fail("the PNG has no header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail("only 8-bit RGB or RGBA PNGs without interlacing are read")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 255
            elif kind != 0:
                fail("unknown PNG row filter %d" % kind)
        rows.append(line)
        previous = line
    pixels = []
    for line in rows:
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            pixels.append(tuple(px) if channels == 4 else tuple(px) + (255,))
    return width, height, pixels


def scale(width, height, pixels, size):
    """Area average into size x size, colours weighted by alpha (no dark fringes)."""
    out = []
    for oy in range(size):
        y0, y1 = oy * height / size, (oy + 1) * height / size
        for ox in range(size):
            x0, x1 = ox * width / size, (ox + 1) * width / size
            r = g = b = a = area = 0.0
            y = int(y0)
            while y < y1:
                wy = min(y + 1, y1) - max(y, y0)
                x = int(x0)
                while x < x1:
                    w = wy * (min(x + 1, x1) - max(x, x0))
                    pr, pg, pb, pa = pixels[y * width + x]
                    r += pr * pa * w
                    g += pg * pa * w
                    b += pb * pa * w
                    a += pa * w
                    area += w
                    x += 1
                y += 1
            if a > 0:
                out.append((round(r / a), round(g / a), round(b / a), round(a / area)))
            else:
                out.append((0, 0, 0, 0))
    return out


def dib(size, pixels):
    """A 32-bit bottom-up DIB as icons hold it: the header's height counts the AND mask too."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = pixels[y * size + x]
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all shown: the alpha channel decides
    return header + bytes(colour) + mask


def main():
    if len(sys.argv) != 3:
        fail("usage: make_icon.py <logo.png> <out.ico>")
    with open(sys.argv[1], "rb") as f:
        png = f.read()
    width, height, pixels = read_png(png)
    if width != height or width < 64:
        fail("the logo must be square and at least 64 pixels wide")
    images = [(size, dib(size, scale(width, height, pixels, size))) for size in SIZES]
    if width == 256:
        images.append((256, png))
    else:
        images.append((256, dib(256, scale(width, height, pixels, 256))))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size == 256 else size  # 0 means 256 in an icon directory
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
