// GIF over giflib.
#pragma once

#include "bitmap.h"

namespace imaging::gif {

// The first frame of a GIF file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete GIF file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::gif
