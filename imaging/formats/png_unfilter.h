// Undoing PNG's row filters, for the decoder's fast path: the portable loops in
// png_unfilter.cpp, SSE2 ones for 3- and 4-byte pixels in png_unfilter_sse2.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging::png {

// Unfilters one row of n bytes with filter type 0 to 4 from in to out; prev is the previous
// row as unfiltered (zeros for the first), bpp the bytes a pixel. out may lie before in within
// the same buffer (rows being packed), never after.
using UnfilterFn = void (*)(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out,
                            std::size_t n, std::size_t bpp);

// The fastest of the row unfilters for pixels of bpp bytes.
UnfilterFn unfilterFor(std::size_t bpp);

#if defined(__SSE2__)
// Sub, Average and Paeth for Bpp of 3 or 4; false, with nothing done, for the other types.
template <std::size_t Bpp>
bool unfilterRowSimd(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n);
extern template bool unfilterRowSimd<3>(int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
extern template bool unfilterRowSimd<4>(int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
#endif

}  // namespace imaging::png
