// TIFF's L*a*b* is relative to D50 (the ICC connection space); sRGB's white is D65. Little CMS
// does the Bradford adaptation and the sRGB curve, where libtiff's own RGBA reader uses a
// display model that leaves colours visibly off.
#include "imaging/formats/tiff_lab.h"

#include <lcms2.h>

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace imaging::tiff::detail {

namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformCloser {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;
using TransformPtr = std::unique_ptr<void, TransformCloser>;

// Stored sample → L* (0 to 100) or a*, b* (about -128 to 127).
template <class T>
float lightness(T v)
{
    return float(v) * 100.0f / float(T(~T(0)));
}

template <class T>
float chroma(T v, LabEncoding encoding)
{
    constexpr bool wide = sizeof(T) == 2;
    if (encoding == LabEncoding::Offset) return wide ? float(v) / 256.0f - 128.0f : float(v) - 128.0f;
    using Signed = std::conditional_t<wide, std::int16_t, std::int8_t>;
    const float s = float(Signed(v));
    return wide ? s / 256.0f : s;
}

template <class T>
void convertRows(Bitmap& frame, LabEncoding encoding, void* transform, std::vector<float>& lab, std::vector<T>& rgb)
{
    const int n = channelCount(frame.format());
    const std::uint32_t w = frame.width();
    for (std::uint32_t y = 0; y < frame.height(); ++y) {
        T* row = frame.rowAs<T>(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            const T* p = row + std::size_t(x) * n;
            lab[3 * x] = lightness(p[0]);
            lab[3 * x + 1] = chroma(p[1], encoding);
            lab[3 * x + 2] = chroma(p[2], encoding);
        }
        cmsDoTransform(transform, lab.data(), rgb.data(), w);
        for (std::uint32_t x = 0; x < w; ++x) std::memcpy(row + std::size_t(x) * n, &rgb[3 * x], 3 * sizeof(T));
    }
}

}  // namespace

Status labToSrgb(Bitmap& frame, LabEncoding encoding)
{
    const bool wide = is16Bit(frame.format());
    ProfilePtr lab(cmsCreateLab4Profile(cmsD50_xyY()));
    ProfilePtr srgb(cmsCreate_sRGBProfile());
    if (!lab || !srgb) return Status::error(StatusCode::OutOfMemory, "colour profiles cannot be made");
    TransformPtr transform(cmsCreateTransform(lab.get(), TYPE_Lab_FLT, srgb.get(), wide ? TYPE_RGB_16 : TYPE_RGB_8,
                                              INTENT_RELATIVE_COLORIMETRIC, 0));
    if (!transform) return Status::error(StatusCode::OutOfMemory, "colour transform cannot be made");
    std::vector<float> labRow(std::size_t(frame.width()) * 3);
    if (wide) {
        std::vector<std::uint16_t> rgbRow(labRow.size());
        convertRows<std::uint16_t>(frame, encoding, transform.get(), labRow, rgbRow);
    } else {
        std::vector<std::uint8_t> rgbRow(labRow.size());
        convertRows<std::uint8_t>(frame, encoding, transform.get(), labRow, rgbRow);
    }
    return {};
}

}  // namespace imaging::tiff::detail
