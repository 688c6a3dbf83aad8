// PNG over libpng.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::png {

// The first frame of a PNG file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// Fast: common files are inflated and unfiltered by our own code, the rest go to libpng.
// LibpngOnly: every file through libpng; the tests hold the fast path to it.
enum class DecodePath { Fast, LibpngOnly };
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits, DecodePath path);

// The verdict of decode() on the same bytes and limits for less work: the file is read as
// decode() reads it, but the rows are not unfiltered into a frame.
Status check(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete PNG file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::png
