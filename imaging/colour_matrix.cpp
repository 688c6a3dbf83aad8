// Little CMS runs a matrix-shaper transform pixel by pixel through its formatters, some 9 ns a
// pixel here: a fifth of converting a whole photograph. For 8-bit RGB from a matrix-shaper
// profile (Display P3, Adobe RGB, ProPhoto: what phones, cameras and editors write) the same
// three steps run here instead, on tables that Little CMS fills from the profile: each channel
// through its curve to linear light, one 3 × 3 matrix from the profile's colorants to sRGB's
// (both adapted to D50, as relative colorimetric takes them), then sRGB's curve from a table.
// Black-point compensation changes nothing between matrix-shapers whose black is zero, and
// only those come here.
#include "imaging/colour_matrix.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace imaging::colour::detail {

namespace {

constexpr int kOutSteps = 16384;  // linear light in steps finer than sRGB's darkest 8-bit step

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

struct SrgbSide {
    Matrix fromXyz{};
    std::array<std::uint8_t, kOutSteps + 1> encode{};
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
        for (int i = 0; i <= kOutSteps; ++i) {
            const double v = double(i) / kOutSteps;
            const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            s.encode[std::size_t(i)] = std::uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255));
        }
        return s;
    }();
    return side;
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

    // What each 8-bit sample of each channel adds to the three outputs: its linear light
    // through its column of the matrix, in output-table steps. A pixel is then three table
    // rows summed, which keeps the loop to a few instructions a pixel.
    const cmsTagSignature curveTags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    struct alignas(16) Contribution {
        float out[4];
    };
    std::array<std::array<Contribution, 256>, 3> add;
    for (int c = 0; c < 3; ++c) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curveTags[c]));
        if (!curve || std::abs(cmsEvalToneCurveFloat(curve, 0)) > 1e-4f) return false;  // a raised black: Little CMS
        for (int i = 0; i < 256; ++i) {
            const double linear = cmsEvalToneCurveFloat(curve, float(i) / 255);
            for (int o = 0; o < 3; ++o) add[c][i].out[o] = float(m[o][c] * linear * kOutSteps);
            add[c][i].out[3] = 0;
        }
    }

    const int n = channelCount(f);
    const std::uint8_t* encode = srgb.encode.data();
    shareRows(frame, [&](std::uint32_t first, std::uint32_t rows) {
        for (std::uint32_t y = first; y < first + rows; ++y) {
            std::uint8_t* p = frame.row(y);
            for (std::uint32_t x = 0; x < frame.width(); ++x, p += n) {
#if defined(__SSE2__)
                const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_load_ps(add[0][p[0]].out), _mm_load_ps(add[1][p[1]].out)),
                                              _mm_load_ps(add[2][p[2]].out));
                // Rounded to whole steps, then clipped to 0..kOutSteps in 16-bit lanes.
                __m128i v = _mm_cvtps_epi32(sum);
                v = _mm_packs_epi32(v, v);
                v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kOutSteps));
                p[0] = encode[_mm_extract_epi16(v, 0)];
                p[1] = encode[_mm_extract_epi16(v, 1)];
                p[2] = encode[_mm_extract_epi16(v, 2)];
#else
                float v[3];
                for (int o = 0; o < 3; ++o)
                    v[o] = std::clamp(add[0][p[0]].out[o] + add[1][p[1]].out[o] + add[2][p[2]].out[o], 0.0f, float(kOutSteps));
                for (int o = 0; o < 3; ++o) p[o] = encode[std::size_t(v[o] + 0.5f)];
#endif
            }
        }
    });
    return true;
}

}  // namespace imaging::colour::detail
