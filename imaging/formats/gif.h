// GIF over giflib.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::gif {

// The first frame of a GIF file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// Fast: the image data of sound files is decoded by our own code, the rest by giflib.
// GiflibOnly: every file's pixels through giflib; the tests hold the fast path to it.
enum class DecodePath { Fast, GiflibOnly };
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits, DecodePath path);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete GIF file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::gif
