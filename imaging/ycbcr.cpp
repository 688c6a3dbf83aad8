#include "imaging/ycbcr.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "imaging/support/parallel.h"

namespace imaging {

std::optional<YcbcrCoding> ycbcrCoding(std::uint8_t matrix, bool fullRange)
{
    using namespace h273::matrix;
    switch (matrix) {
    case kBt709: return YcbcrCoding{0.2126f, 0.0722f, fullRange};
    case kUnspecified:  // libheif and most viewers take BT.601
    case kBt470bg:
    case kBt601: return YcbcrCoding{0.299f, 0.114f, fullRange};
    case kFcc: return YcbcrCoding{0.30f, 0.11f, fullRange};
    case kSmpte240: return YcbcrCoding{0.212f, 0.087f, fullRange};
    case kBt2020: return YcbcrCoding{0.2627f, 0.0593f, fullRange};
    default: return std::nullopt;
    }
}

namespace {

// The whole conversion as multiplies and adds in single precision, so that the compiler
// turns each row loop into vector code (eight pixels a step with AVX2); the rounding error is
// far below a step of 16-bit output.
struct Scales {
    float yOffset, yScale;  // luma sample → output units
    float cOffset, cScale;  // chroma sample → signed output units
    float crR, cbG, crG, cbB;
    float outMax;      // at the samples' own depth
    float alphaScale;  // alpha sample → output units
    float alphaMax;
    // 16-bit output: a sample of the source's depth repeated below itself (up, then down), as
    // libheif's samples were widened, so that full scale stays full scale.
    unsigned up, down, alphaUp, alphaDown;
};

Scales scalesFor(const YcbcrPlanes& in, const YcbcrCoding& coding, bool deepOut)
{
    const float step = float(1u << (in.bits - 8));  // one 8-bit level in samples of this depth
    const float sampleMax = float((1u << in.bits) - 1);
    Scales s{};
    s.outMax = deepOut ? sampleMax : 255.0f;
    s.yOffset = coding.fullRange ? 0.0f : 16.0f * step;
    s.yScale = s.outMax / (coding.fullRange ? sampleMax : 219.0f * step);
    s.cOffset = float(1u << (in.bits - 1));
    s.cScale = s.outMax / (coding.fullRange ? sampleMax : 224.0f * step);
    const float kr = coding.kr, kb = coding.kb, kg = 1.0f - kr - kb;
    s.crR = 2.0f * (1.0f - kr);
    s.cbB = 2.0f * (1.0f - kb);
    s.cbG = 2.0f * kb * (1.0f - kb) / kg;
    s.crG = 2.0f * kr * (1.0f - kr) / kg;
    const int alphaBits = deepOut ? in.alphaBits : 8;
    s.alphaMax = float((1u << alphaBits) - 1);
    s.alphaScale = s.alphaMax / float((1u << in.alphaBits) - 1);
    if (deepOut) {
        s.up = 16u - unsigned(in.bits), s.down = unsigned(in.bits) - s.up;
        s.alphaUp = 16u - unsigned(alphaBits), s.alphaDown = unsigned(alphaBits) - s.alphaUp;
    }
    return s;
}

// Through int, which converts from float in vector registers (unsigned does not before AVX-512).
[[gnu::always_inline]] inline std::int32_t rounded(float v, float max)
{
    return std::int32_t(std::min(std::max(v, 0.0f), max) + 0.5f);
}

template <class T>
[[gnu::always_inline]] inline T widened(std::int32_t v, unsigned up, unsigned down)
{
    if constexpr (sizeof(T) == 1)
        return T(v);
    else
        return T(v << up | v >> down);
}

// (The loops below read the scales into locals and take restrict pointers: output rows of
// bytes may alias anything, and the compiler would reload every scale after every store
// instead of vectorising.)

// One row of chroma into signed output units at full width, each sample repeated over the
// columns it covers.
template <class In>
[[gnu::always_inline]] inline void chromaRow(const In* __restrict c, std::uint32_t width, unsigned shift,
                                             const Scales& s, float* __restrict out)
{
    const float offset = s.cOffset, scale = s.cScale;
    if (shift == 0) {
        for (std::uint32_t x = 0; x < width; ++x) out[x] = (float(c[x]) - offset) * scale;
        return;
    }
    const std::uint32_t pairs = width / 2;
    for (std::uint32_t x = 0; x < pairs; ++x) out[2 * x] = out[2 * x + 1] = (float(c[x]) - offset) * scale;
    if (width & 1) out[width - 1] = (float(c[pairs]) - offset) * scale;
}

// In two loops: the arithmetic over contiguous floats, each channel rounded to an int row of
// its own, which vectorises; then the three rows interleaved into the pixels.
template <class In, class Out, int Channels>
[[gnu::always_inline]] inline void rowOf(const In* __restrict y, float* __restrict cb, float* __restrict cr,
                                         std::int32_t* __restrict g, std::uint32_t width, const Scales& s,
                                         Out* __restrict out)
{
    const float yOffset = s.yOffset, yScale = s.yScale, crR = s.crR, cbG = s.cbG, crG = s.crG, cbB = s.cbB;
    const float max = s.outMax;
    auto* __restrict r = reinterpret_cast<std::int32_t*>(cr);
    auto* __restrict b = reinterpret_cast<std::int32_t*>(cb);
    for (std::uint32_t x = 0; x < width; ++x) {
        const float l = (float(y[x]) - yOffset) * yScale, u = cb[x], v = cr[x];
        g[x] = rounded(l - cbG * u - crG * v, max);
        r[x] = rounded(l + crR * v, max);
        b[x] = rounded(l + cbB * u, max);
    }
    const unsigned up = s.up, down = s.down;
    for (std::uint32_t x = 0; x < width; ++x) {
        out[Channels * x] = widened<Out>(r[x], up, down);
        out[Channels * x + 1] = widened<Out>(g[x], up, down);
        out[Channels * x + 2] = widened<Out>(b[x], up, down);
        if constexpr (Channels == 4) out[4 * x + 3] = Out(~Out(0));
    }
}

// Alpha, at a depth of its own, into the fourth channel.
template <class A, class Out>
[[gnu::always_inline]] inline void alphaRow(const A* __restrict a, std::uint32_t width, const Scales& s,
                                            Out* __restrict out)
{
    const float scale = s.alphaScale, max = s.alphaMax;
    const unsigned up = s.alphaUp, down = s.alphaDown;
    for (std::uint32_t x = 0; x < width; ++x)
        out[4 * x + 3] = widened<Out>(rounded(float(a[x]) * scale, max), up, down);
}

struct Rows {
    const YcbcrPlanes& in;
    const Scales& s;
    std::uint8_t* out;
    std::size_t outStride;
};

template <class In, class Out, int Channels>
[[gnu::always_inline]] inline void rowsOf(const Rows& r, std::uint32_t from, std::uint32_t to, float* rows)
{
    const YcbcrPlanes& in = r.in;
    float* cb = rows;
    float* cr = rows + in.width;
    auto* g = reinterpret_cast<std::int32_t*>(rows + 2 * std::size_t(in.width));
    const bool grey = !in.plane[1] || !in.plane[2];
    for (std::uint32_t y = from; y < to; ++y) {
        if (grey) {
            std::fill(cb, cb + in.width, 0.0f), std::fill(cr, cr + in.width, 0.0f);
        } else {
            const std::ptrdiff_t cy = std::ptrdiff_t(y >> in.chromaShiftY);
            chromaRow(reinterpret_cast<const In*>(in.plane[1] + cy * in.stride[1]), in.width, in.chromaShiftX, r.s, cb);
            chromaRow(reinterpret_cast<const In*>(in.plane[2] + cy * in.stride[2]), in.width, in.chromaShiftX, r.s, cr);
        }
        Out* o = reinterpret_cast<Out*>(r.out + y * r.outStride);
        rowOf<In, Out, Channels>(reinterpret_cast<const In*>(in.plane[0] + std::ptrdiff_t(y) * in.stride[0]), cb, cr, g,
                                 in.width, r.s, o);
        if constexpr (Channels == 4) {
            const std::uint8_t* a = in.alpha ? in.alpha + std::ptrdiff_t(y) * in.alphaStride : nullptr;
            if (a && in.alphaBits > 8)
                alphaRow(reinterpret_cast<const std::uint16_t*>(a), in.width, r.s, o);
            else if (a)
                alphaRow(a, in.width, r.s, o);
        }
    }
}

using RowsFunction = void (*)(const Rows&, std::uint32_t, std::uint32_t, float*);

template <class In, class Out, int Channels>
[[gnu::target("avx2")]] void rowsAvx2(const Rows& r, std::uint32_t from, std::uint32_t to, float* rows)
{
    rowsOf<In, Out, Channels>(r, from, to, rows);
}
template <class In, class Out, int Channels>
void rowsPlain(const Rows& r, std::uint32_t from, std::uint32_t to, float* rows)
{
    rowsOf<In, Out, Channels>(r, from, to, rows);
}

template <class In, class Out, int Channels>
RowsFunction pick()
{
    return __builtin_cpu_supports("avx2") ? rowsAvx2<In, Out, Channels> : rowsPlain<In, Out, Channels>;
}

}  // namespace

void ycbcrToRgb(const YcbcrPlanes& in, const YcbcrCoding& coding, PixelFormat format, std::uint8_t* out,
                unsigned threads)
{
    const bool deepIn = in.bits > 8, deepOut = is16Bit(format), four = hasAlphaChannel(format);
    const Scales s = scalesFor(in, coding, deepOut);
    const Rows rows{in, s, out, std::size_t(in.width) * bytesPerPixel(format)};
    RowsFunction f = nullptr;
    if (deepIn)
        f = deepOut ? (four ? pick<std::uint16_t, std::uint16_t, 4>() : pick<std::uint16_t, std::uint16_t, 3>())
                    : (four ? pick<std::uint16_t, std::uint8_t, 4>() : pick<std::uint16_t, std::uint8_t, 3>());
    else
        f = deepOut ? (four ? pick<std::uint8_t, std::uint16_t, 4>() : pick<std::uint8_t, std::uint16_t, 3>())
                    : (four ? pick<std::uint8_t, std::uint8_t, 4>() : pick<std::uint8_t, std::uint8_t, 3>());

    // Bands of rows from a shared counter; each thread has its own three rows to work in.
    constexpr std::uint32_t kBand = 32;
    static_assert(sizeof(float) == sizeof(std::int32_t));
    std::vector<float> work(6 * std::size_t(in.width));
    std::atomic<std::uint32_t> next{0}, worker{0};
    onTwoThreads(threads > 1 && in.height >= 2 * kBand, [&] {
        float* own = work.data() + 3 * std::size_t(in.width) * worker.fetch_add(1);
        for (std::uint32_t from; (from = next.fetch_add(kBand)) < in.height;)
            f(rows, from, std::min(in.height, from + kBand), own);
    });
}

}  // namespace imaging
