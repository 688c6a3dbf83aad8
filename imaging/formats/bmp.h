// BMP: Windows and OS/2 bitmaps.
#pragma once

#include <cstddef>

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

// The colour part of an icon's bitmap, for the ICO decoder: a DIB (info header, palette,
// pixels) without a file header, whose header height counts the AND mask rows as well.
struct IconDib {
    Frame frame;                // the colour rows; 32 bits give Rgba8 with the alpha as stored
    std::size_t maskOffset = 0;  // where the 1-bit AND mask starts inside the DIB
    bool topDown = false;       // the AND mask rows run in the same direction as the colour rows
    bool alphaUsed = false;     // a 32-bit image with some alpha above zero
};
Result<IconDib> decodeIconDib(ByteView dib, const DecodeLimits& limits);

}  // namespace imaging::bmp
