// Little CMS runs a matrix-shaper transform pixel by pixel through its formatters, a large part
// of converting a whole photograph (figures in bench/NOTES.md). For 8-bit RGB from a matrix-shaper
// profile (Display P3, Adobe RGB, ProPhoto: what phones, cameras and editors write) the same
// three steps run here instead, on tables that Little CMS fills from the profile: each channel
// through its curve to linear light, one 3 × 3 matrix from the profile's colorants to sRGB's
// (both adapted to D50, as relative colorimetric takes them), then sRGB's curve from a table.
// Black-point compensation changes nothing between matrix-shapers whose black is zero, and
// only those come here.
//
// The first two steps fold into one table per channel: what each 8-bit sample adds to the three
// outputs, in fine linear steps, as three 21-bit lanes of one 64-bit word. A pixel is then
// three loads and two integer additions, and each lane, rounded to a table step, indexes
// sRGB's curve, whose table also clips. The same sums in SSE floats were slower.
#include "imaging/colour_matrix.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace imaging::colour::detail {

namespace {

constexpr int kOutSteps = 16384;  // linear light in steps finer than sRGB's darkest 8-bit step
// A lane holds B + sum, the sum of one output from -1.5 to 2.5 times white: wide enough for the
// out-of-gamut colours of ProPhoto, the widest of the common profiles.
constexpr std::int64_t kBias = 3 * kOutSteps / 2;
constexpr std::int64_t kTableMax = 4 * kOutSteps - 1;  // the curve's table: B + sum up to 2.5 × white
// Lanes count in steps 32 times finer than the table's, so that rounding each of the three
// terms costs nothing: only the lane's sum is rounded, as it is turned into a table index.
constexpr int kFineBits = 5, kLaneBits = 21;
constexpr std::int64_t kLaneMask = (std::int64_t(1) << kLaneBits) - 1;
constexpr std::int64_t kFineSteps = std::int64_t(kOutSteps) << kFineBits;
static_assert(((kTableMax + 1) << kFineBits) - 1 == kLaneMask);

using Matrix = std::array<std::array<double, 3>, 3>;

// Columns: the colorants of red, green and blue.
bool colorants(cmsHPROFILE p, Matrix& m)
{
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, tags[c]));
        if (!xyz) return false;
        m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
    }
    return true;
}

bool invert(const Matrix& a, Matrix& inv)
{
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::abs(det) > 1e-9)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    return true;
}

// sRGB's side: XYZ to its linear samples, and its curve over every lane value (clipped).
struct SrgbSide {
    Matrix fromXyz{};
    std::array<std::uint8_t, kTableMax + 1> encode{};
    bool ok = false;
};

const SrgbSide& srgbSide()
{
    static const SrgbSide side = [] {
        SrgbSide s;
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        Matrix toXyz;
        s.ok = srgb && colorants(srgb, toXyz) && invert(toXyz, s.fromXyz);
        if (srgb) cmsCloseProfile(srgb);
        // Lanes below black and above white clip to them.
        std::fill(s.encode.begin() + kBias + kOutSteps, s.encode.end(), 255);
        for (std::int64_t step = 0; step <= kOutSteps; ++step) {
            const double v = double(step) / kOutSteps;
            const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            s.encode[std::size_t(kBias + step)] = std::uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255));
        }
        return s;
    }();
    return side;
}

using Tables = std::array<std::array<std::uint64_t, 256>, 3>;

// Each channel's table; false when some pixel's sum would leave its lane.
bool buildTables(cmsHPROFILE profile, const Matrix& m, Tables& tables)
{
    const cmsTagSignature curveTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    std::array<std::int64_t, 3> low{}, high{};  // of each output, over every pixel
    for (int c = 0; c < 3; ++c) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curveTags[c]));
        if (!curve || std::abs(cmsEvalToneCurveFloat(curve, 0)) > 1e-4f) return false;  // a raised black: Little CMS
        std::array<std::int64_t, 3> lowest{}, highest{};
        for (int i = 0; i < 256; ++i) {
            const double linear = cmsEvalToneCurveFloat(curve, float(i) / 255);
            // Lanes are digits of one number, so a negative step borrows from the lane above
            // in this sum and gives it back in the pixel's: only the pixel's lanes must fit.
            // The word wraps as unsigned arithmetic does.
            std::uint64_t word = 0;
            for (int o = 0; o < 3; ++o) {
                const double fine = m[o][c] * linear * kFineSteps;
                if (!(std::abs(fine) <= double(kLaneMask))) return false;  // no lane holds it (or not a number)
                const std::int64_t step = std::llround(fine);
                lowest[o] = std::min(lowest[o], step), highest[o] = std::max(highest[o], step);
                // The bias, and half a table step so that the index rounds, come with red.
                const std::int64_t lane = c == 0 ? (kBias << kFineBits) + (1 << (kFineBits - 1)) + step : step;
                word += std::uint64_t(lane) << (kLaneBits * o);
            }
            tables[c][i] = word;
        }
        for (int o = 0; o < 3; ++o) low[o] += lowest[o], high[o] += highest[o];
    }
    for (int o = 0; o < 3; ++o)
        if ((kBias << kFineBits) + low[o] < 0 || (kBias << kFineBits) + (1 << (kFineBits - 1)) + high[o] > kLaneMask)
            return false;
    return true;
}

// Apart from the lambda that shares the rows, so that the tables stay in registers: a byte
// store may alias anything the compiler cannot prove apart.
void convertRow(std::uint8_t* __restrict p, std::uint32_t width, unsigned n, const Tables& __restrict tables,
                const std::uint8_t* __restrict encode)
{
    const std::uint64_t* __restrict red = tables[0].data();
    const std::uint64_t* __restrict green = tables[1].data();
    const std::uint64_t* __restrict blue = tables[2].data();
    for (std::uint32_t x = 0; x < width; ++x, p += n) {
        const std::uint64_t sum = red[p[0]] + green[p[1]] + blue[p[2]];
        const std::uint8_t r = encode[(sum & kLaneMask) >> kFineBits],
                           g = encode[((sum >> kLaneBits) & kLaneMask) >> kFineBits],
                           b = encode[((sum >> (2 * kLaneBits)) & kLaneMask) >> kFineBits];
        p[0] = r, p[1] = g, p[2] = b;
    }
}

}  // namespace

bool matrixShaperToSrgb(void* profile, Bitmap& frame)
{
    const PixelFormat f = frame.format();
    if ((f != PixelFormat::Rgb8 && f != PixelFormat::Rgba8) || !cmsIsMatrixShaper(profile) ||
        cmsGetColorSpace(profile) != cmsSigRgbData)
        return false;
    const SrgbSide& srgb = srgbSide();
    Matrix source, m;  // m: the source's samples, linear, to sRGB's
    if (!srgb.ok || !colorants(profile, source)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = srgb.fromXyz[r][0] * source[0][c] + srgb.fromXyz[r][1] * source[1][c] +
                      srgb.fromXyz[r][2] * source[2][c];
    Tables tables;
    if (!buildTables(profile, m, tables)) return false;

    const unsigned n = channelCount(f);
    shareRows(frame, [&](std::uint32_t first, std::uint32_t rows) {
        for (std::uint32_t y = first; y < first + rows; ++y)
            convertRow(frame.row(y), frame.width(), n, tables, srgb.encode.data());
    });
    return true;
}

}  // namespace imaging::colour::detail
