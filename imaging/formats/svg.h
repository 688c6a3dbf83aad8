// SVG drawings rendered by librsvg (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::svg {

// The largest side a drawing is rendered at; a larger drawing is scaled down to fit.
inline constexpr std::uint32_t kMaxSide = 16384;

// The drawing rendered at its own size, with its transparency (Rgba8, not premultiplied):
// its width and height (other units at 96 dpi, rounded up to whole pixels); a width or a
// height alone with the viewBox's proportions; else the viewBox's size; else the size of what
// it draws. Scaled down to fit kMaxSide a side, then held to limits. librsvg runs in a child
// process and loads nothing from outside the file (no other files, no network): data: URLs
// only. A drawing of no size, or XML that librsvg cannot read, fails as Corrupt.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::svg
