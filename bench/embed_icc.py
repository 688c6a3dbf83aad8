#!/usr/bin/env python3
"""Writes a copy of a PNG or JPEG file with an ICC profile embedded and nothing else changed.

    bench/embed_icc.py PROFILE SOURCE OUTPUT

The pixels and every other chunk or marker stay as they are, so that a benchmark of tagged
against untagged copies measures the profile alone. A PNG's own colour chunks (iCCP, sRGB,
gAMA, cHRM) are dropped; a JPEG that already holds a profile is refused.
"""
import struct
import sys
import zlib


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def tag_png(data, icc):
    out, i = bytearray(data[:8]), 8
    while i + 12 <= len(data):
        length = struct.unpack(">I", data[i:i + 4])[0]
        kind = data[i + 4:i + 8]
        end = i + 12 + length
        if kind not in (b"iCCP", b"sRGB", b"gAMA", b"cHRM"):
            out += data[i:end]
        if kind == b"IHDR":
            out += png_chunk(b"iCCP", b"ICC profile\0\0" + zlib.compress(icc))
        i = end
    return bytes(out)


def tag_jpeg(data, icc):
    if data[:2] != b"\xff\xd8":
        sys.exit("not a JPEG file")
    at = 2
    while data[at] == 0xFF and data[at + 1] in (0xE0, 0xE1):  # after JFIF and EXIF, as writers put it
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    if b"ICC_PROFILE\0" in data[:at + 0x10000]:
        sys.exit("the JPEG file already holds a profile")
    step = 65533 - 16
    pieces = [icc[k:k + step] for k in range(0, len(icc), step)]
    markers = b"".join(b"\xff\xe2" + struct.pack(">H", 16 + len(p)) + b"ICC_PROFILE\0" + bytes([n + 1, len(pieces)]) + p
                       for n, p in enumerate(pieces))
    return data[:at] + markers + data[at:]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    icc = open(sys.argv[1], "rb").read()
    data = open(sys.argv[2], "rb").read()
    tagged = tag_png(data, icc) if data[:8] == b"\x89PNG\r\n\x1a\n" else tag_jpeg(data, icc)
    open(sys.argv[3], "wb").write(tagged)


main()
