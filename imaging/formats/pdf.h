// PDF documents: the first page rendered by poppler (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::pdf {

// The first page's crop box rendered at 150 dpi on white (Rgb8), turned as the page says,
// each side rounded up to whole pixels; held to limits. poppler (its Splash renderer, as
// pdftoppm uses) runs in a child process. A document locked by a password fails as
// Unsupported; one poppler cannot open, or without pages, as Corrupt.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::pdf
