// JPEG over libjpeg-turbo.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::jpeg {

// The first frame of a JPEG file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// The verdict of decode() on the same bytes and limits for less work: every bit of picture
// data is read and judged as decode() judges it, but the picture is built at an eighth of
// its size and kept nowhere.
Status check(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete JPEG file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::jpeg
