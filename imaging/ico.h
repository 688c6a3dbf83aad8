// ICO: Windows icons; the first entry, BMP- or PNG-coded.
#pragma once

#include "bitmap.h"

namespace imaging::ico {

// The first frame of a ICO file. Checks every size against limits before allocating.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::ico
