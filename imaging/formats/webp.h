// WebP over libwebp (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::webp {

// The first frame of a WebP file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::webp
