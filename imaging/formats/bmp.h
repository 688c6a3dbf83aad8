// BMP: Windows and OS/2 bitmaps.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::bmp {

// The first frame of a BMP file. Checks every size against limits before allocating.
// Palette images give Indexed8 (opaque palette), others Rgb8, or Rgba8 when the file has an
// alpha mask. Also takes an OS/2 bitmap array ("BA") and gives its first bitmap.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete BMP file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

// An icon's bitmap, for the ICO decoder: a DIB (info header, palette, pixels) without a
// file header, whose header height counts the rows of the 1-bit AND mask after the colour
// rows. 32-bit entries with some alpha above zero keep their alpha as stored (Rgba8); the
// others come out as Rgba8 with the AND mask's set bits transparent.
Result<Frame> decodeIconDib(ByteView dib, const DecodeLimits& limits);

}  // namespace imaging::bmp
