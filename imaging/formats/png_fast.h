// PNG's fast decode path. For the common files (8 or 16 bits, grey or RGB with or without
// alpha, or an 8-bit palette, not interlaced) we walk the chunks ourselves, inflate the IDAT
// data straight into the frame's buffer and undo the row filters in place. libpng reads row by
// row through zlib, which is several times slower at inflating and keeps no whole-image view to
// undo filters in bulk; it has no entry point taking a whole zlib stream. Anything this path
// does not expect, damage included, sends the file to libpng (png_decode.cpp), whose checks and
// error messages are the reference.
#pragma once

#include <optional>

#include "imaging/bitmap.h"

namespace imaging::png::detail {

// The frame, or nothing when the file is one for libpng (unusual or damaged). Gives a status
// only for what libpng would refuse in the same way before reading pixels (limits, memory).
// withFrame false: an empty frame stands for one that would decode (see check()).
std::optional<Result<Frame>> decodeFast(ByteView bytes, const DecodeLimits& limits, bool withFrame = true);

// A palette index past the end of the palette is an error in the file that libpng lets
// through; it shows as opaque black (as libpng's own simplified reader does), so that later
// steps may look every index up. Both paths call it.
void coverAllIndices(Bitmap& bitmap);

}  // namespace imaging::png::detail
