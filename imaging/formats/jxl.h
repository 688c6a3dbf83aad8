// JPEG XL over libjxl (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::jxl {

// The first frame of a JPEG XL file as shown (an animation's first frame composed, the
// orientation applied, so orientation stays 1), with its alpha; samples deeper than 8 bits,
// floating point included, come as 16 bits. A file that holds a reconstructible JPEG gives
// its pixels like any other. libjxl's own allocations are bounded along with the frame's.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::jxl
