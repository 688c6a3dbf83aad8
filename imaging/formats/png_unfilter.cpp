// PNG's row filters undone byte by byte, written for the vectoriser (built with -O3).
#include "imaging/formats/png_unfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace imaging::png {

namespace {

// Bpp 0: the size is known only at run time.
template <std::size_t Bpp>
void unfilterRow(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n,
                 std::size_t bppRuntime)
{
    const std::size_t bpp = Bpp ? Bpp : bppRuntime;
    const std::size_t head = std::min(bpp, n);
    switch (type) {
    case 0: std::memmove(out, in, n); break;
    case 1:
        std::memmove(out, in, head);
        for (std::size_t i = bpp; i < n; ++i) out[i] = std::uint8_t(in[i] + out[i - bpp]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(in[i] + prev[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(in[i] + prev[i] / 2);
        for (std::size_t i = bpp; i < n; ++i) out[i] = std::uint8_t(in[i] + ((out[i - bpp] + prev[i]) >> 1));
        break;
    default:
        for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(in[i] + prev[i]);
        for (std::size_t i = bpp; i < n; ++i) {
            const int a = out[i - bpp], b = prev[i], c = prev[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            out[i] = std::uint8_t(in[i] + pred);
        }
    }
}

template <std::size_t Bpp>
void unfilterRowFast(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n,
                     std::size_t bpp)
{
#if defined(__SSE2__)
    if (unfilterRowSimd<Bpp>(type, in, prev, out, n)) return;
#endif
    unfilterRow<Bpp>(type, in, prev, out, n, bpp);
}

}  // namespace

UnfilterFn unfilterFor(std::size_t bpp)
{
    switch (bpp) {
    case 1: return unfilterRow<1>;
    case 2: return unfilterRow<2>;
    case 3: return unfilterRowFast<3>;
    case 4: return unfilterRowFast<4>;
    case 6: return unfilterRow<6>;
    case 8: return unfilterRow<8>;
    default: return unfilterRow<0>;
    }
}

}  // namespace imaging::png
