// BMP: Windows and OS/2 bitmaps.
#pragma once

#include "bitmap.h"

namespace imaging::bmp {

// The first frame of a BMP file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete BMP file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::bmp
