// JPEG XR over jxrlib.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::jxr {

// The first frame of a JPEG XR file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// The pixel layouts encode() takes; the caller converts anything else first.
FormatSet acceptedFormats();

// A complete JPEG XR file with fixed default options and no metadata.
Result<Bytes> encode(const Bitmap& frame);

}  // namespace imaging::jxr
