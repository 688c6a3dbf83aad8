// PNG's Sub, Average and Paeth filters undone with SSE2, for 3- and 4-byte pixels.
#include "imaging/formats/png_unfilter.h"

#if defined(__SSE2__)
#include <cstring>

#include <emmintrin.h>

namespace imaging::png {

namespace {

// Sub, Average and Paeth chain each pixel to the one on its left, so the bytes of a row
// cannot be done side by side; the samples of one pixel can. For 3- and 4-byte pixels we
// take a pixel at a time in 16-bit lanes, which makes Paeth's comparisons branch-free.
// Loads = 4 reads four bytes (for a 3-byte pixel, the next pixel's first byte too, which the
// lane-wise steps and the 3-byte store ignore). Four bytes load in one instruction; fewer go
// through the stack, and the narrow stores followed by a wide load there stall the chain.
template <std::size_t Loads>
__m128i loadPixel(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, Loads);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <std::size_t Bpp>
void storePixel(std::uint8_t* p, __m128i v)
{
    const std::uint32_t bytes = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
    std::memcpy(p, &bytes, Bpp);
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

}  // namespace

template <std::size_t Bpp>
bool unfilterRowSimd(int type, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n)
{
    if (type != 1 && type != 3 && type != 4) return false;
    const __m128i mask = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    // Every pixel but the last has a fourth byte after it within the row.
    const std::size_t wideEnd = n >= Bpp ? n - Bpp : 0;
    for (std::size_t i = 0; i < n; i += Bpp) {
        const bool wide = i < wideEnd;
        const __m128i x = wide ? loadPixel<4>(in + i) : loadPixel<Bpp>(in + i);
        const __m128i b = type == 1 ? _mm_setzero_si128() : wide ? loadPixel<4>(prev + i) : loadPixel<Bpp>(prev + i);
        __m128i pred;
        if (type == 1) {
            pred = a;
        } else if (type == 3) {
            pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        } else {
            const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
            const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
            // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i notB = _mm_cmpgt_epi16(pb, pc);
            const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
            pred = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
            c = b;
        }
        a = _mm_and_si128(_mm_add_epi16(x, pred), mask);
        storePixel<Bpp>(out + i, a);
    }
    return true;
}

template bool unfilterRowSimd<3>(int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);
template bool unfilterRowSimd<4>(int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);

}  // namespace imaging::png
#endif
