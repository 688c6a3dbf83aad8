// ICO: Windows icons; the first entry, BMP- or PNG-coded.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::ico {

// The first frame of a ICO file. Checks every size against limits before allocating.
// PNG-coded entries come out as the PNG decoder gives them; BMP-coded ones as Rgba8, with
// the alpha of 32-bit entries or else the transparency of the AND mask.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::ico
