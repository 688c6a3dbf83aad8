// The one step that brings a frame into a layout an encoder accepts. Encoders never convert.
#pragma once

#include <optional>

#include "imaging/bitmap.h"
#include "imaging/quantize.h"

namespace imaging {

// The accepted format that keeps the most of src: grey stays grey, 16 bits stay 16 bits,
// a palette stays a palette, alpha stays alpha, wherever the set allows it.
std::optional<PixelFormat> chooseFormat(const Bitmap& src, FormatSet accepted);

// A new frame in the target layout. Dropping alpha composes over white; 16 to 8 bits rounds;
// true colour to Indexed8 goes through the quantizer, which only that conversion needs.
Result<Bitmap> convertTo(const Bitmap& src, PixelFormat target, const Quantizer* quantizer = nullptr);

// The same through the one 16-bit path for every pair, without the direct loops that
// convertTo() takes for common pairs; the tests compare the two.
Result<Bitmap> convertPlainForTesting(const Bitmap& src, PixelFormat target);

}  // namespace imaging
