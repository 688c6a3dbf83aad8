// The transform into sRGB: the source's profile (embedded, or made from its code points) and
// Little CMS, or one of the module's own faster paths where they give the same result.
#include "imaging/colour.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/colour_lcms.h"
#include "imaging/colour_matrix.h"

namespace imaging::colour {

using namespace detail;

namespace {

cmsUInt32Number lcmsFormat(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Gray8: return TYPE_GRAY_8;
    case PixelFormat::Gray16: return TYPE_GRAY_16;
    case PixelFormat::GrayA8: return TYPE_GRAYA_8;
    case PixelFormat::GrayA16: return TYPE_GRAYA_16;
    case PixelFormat::Rgb8: return TYPE_RGB_8;
    case PixelFormat::Rgba8:
    case PixelFormat::Indexed8: return TYPE_RGBA_8;  // palette entries are RGBA
    case PixelFormat::Rgb16: return TYPE_RGB_16;
    case PixelFormat::Rgba16: return TYPE_RGBA_16;
    }
    return 0;
}

// Whether an RGB matrix-shaper's colorants span colour. A scanner's profile with zero (or
// absurd) colorants opens fine but maps every pixel onto a line, turning the picture into
// noise; such a profile is damaged and counts as none, like one Little CMS cannot open.
bool colorantsSpan(cmsHPROFILE p)
{
    const auto* r = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, cmsSigRedColorantTag));
    const auto* g = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, cmsSigGreenColorantTag));
    const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, cmsSigBlueColorantTag));
    if (!r || !g || !b) return true;  // a table-based profile: Little CMS judges it
    const double det =
        r->X * (g->Y * b->Z - b->Y * g->Z) - g->X * (r->Y * b->Z - b->Y * r->Z) + b->X * (r->Y * g->Z - g->Y * r->Z);
    return std::isfinite(det) && std::fabs(det) > 1e-6;
}

// The source's profile, or nothing when the frame is to be left as it is. byCode: whether it
// was made from the code points.
Profile sourceProfile(const ColourInfo& colour, bool gray, bool& byCode)
{
    byCode = false;
    if (!colour.icc.empty()) {
        if (!gray && recentlySrgb(colour.icc)) return nullptr;
        if (Profile p = openProfile(colour.icc)) {
            const cmsProfileClassSignature cls = cmsGetDeviceClass(p.get());
            const bool fits = cmsGetColorSpace(p.get()) == (gray ? cmsSigGrayData : cmsSigRgbData) &&
                              cls != cmsSigLinkClass && cls != cmsSigAbstractClass && cls != cmsSigNamedColorClass &&
                              (gray || colorantsSpan(p.get()));
            if (fits && profileIsSrgb(p.get())) {
                if (!gray) rememberSrgb(colour.icc);
                return nullptr;
            }
            if (fits) return p;
        }
    }
    byCode = colour.cicp.has_value();
    if (colour.cicp) return profileForCicp(*colour.cicp, gray);
    return nullptr;
}

// The colour samples of a 16-bit frame (not its alpha) through a table.
void throughTable(const std::vector<std::uint16_t>& table, Bitmap& frame)
{
    const unsigned step = channelCount(frame.format()), colours = isGray(frame.format()) ? 1 : 3;
    detail::shareRows(frame, [&](std::uint32_t first, std::uint32_t rows) {
        for (std::uint32_t y = first; y < first + rows; ++y) {
            std::uint16_t* p = frame.rowAs<std::uint16_t>(y);
            for (std::uint32_t x = 0; x < frame.width(); ++x, p += step)
                for (unsigned c = 0; c < colours; ++c) p[c] = table[p[c]];
        }
    });
}

// In place, rows shared out between two threads for large frames. The transform keeps no
// cache (cmsFLAGS_NOCACHE), so both threads may use it at once.
Status transformRows(void* transform, Bitmap& frame)
{
    const std::size_t rowBytes = frame.stride();
    std::atomic<bool> noMemory{false};
    detail::shareRows(frame, [&](std::uint32_t first, std::uint32_t rows) {
        // Alpha is copied by the transform into the output; a scratch block gives it a place
        // that is not also the input.
        std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[rowBytes * rows]);
        if (!scratch) {
            noMemory = true;
            return;
        }
        cmsDoTransformLineStride(transform, frame.row(first), scratch.get(), frame.width(), rows,
                                 cmsUInt32Number(rowBytes), cmsUInt32Number(rowBytes), 0, 0);
        std::memcpy(frame.row(first), scratch.get(), rowBytes * rows);
    });
    if (noMemory) return outOfMemory("no memory for the colour transform");
    return {};
}

// Grey through a table of every sample value, each transformed in floating point: Little
// CMS's 8- and 16-bit grey pipelines lose the dark end of steep curves (a linear grey of
// 1/255 came out 6/255 instead of 13/255).
Status greyThroughTable(cmsHPROFILE source, cmsHPROFILE target, Bitmap& frame)
{
    const Transform transform(cmsCreateTransformTHR(context(), source, TYPE_GRAY_FLT, target, TYPE_GRAY_FLT,
                                                    intentFor(source), cmsFLAGS_BLACKPOINTCOMPENSATION));
    if (!transform) return {};  // a profile Little CMS cannot use counts as none
    const bool deep = is16Bit(frame.format());
    const std::size_t levels = deep ? 65536 : 256;
    std::vector<float> in(levels), out(levels);
    std::vector<std::uint16_t> table(levels);
    for (std::size_t v = 0; v < levels; ++v) in[v] = float(v) / float(levels - 1);
    cmsDoTransform(transform.get(), in.data(), out.data(), cmsUInt32Number(levels));
    for (std::size_t v = 0; v < levels; ++v)
        table[v] = std::uint16_t(std::lround(std::clamp(out[v], 0.0f, 1.0f) * float(levels - 1)));

    const unsigned step = channelCount(frame.format());  // alpha, where there is one, stays
    for (std::uint32_t y = 0; y < frame.height(); ++y) {
        if (deep) {
            std::uint16_t* p = frame.rowAs<std::uint16_t>(y);
            for (std::uint32_t x = 0; x < frame.width(); ++x) p[x * step] = table[p[x * step]];
        } else {
            std::uint8_t* p = frame.row(y);
            for (std::uint32_t x = 0; x < frame.width(); ++x) p[x * step] = std::uint8_t(table[p[x * step]]);
        }
    }
    return {};
}

}  // namespace

Status toSrgb(Bitmap& frame, const ColourInfo& colour)
{
    if (colour.empty() || frame.empty()) return {};
    const bool gray = isGray(frame.format());
    bool byCode = false;
    const Profile source = sourceProfile(colour, gray, byCode);
    if (!source) return {};
    if (byCode && is16Bit(frame.format()) && (gray || keepsSrgbPrimaries(colour.cicp->primaries))) {
        if (const auto* table = transferTable(colour.cicp->transfer)) {
            throughTable(*table, frame);
            return {};
        }
    }
    if (intentFor(source.get()) == INTENT_RELATIVE_COLORIMETRIC && detail::matrixShaperToSrgb(source.get(), frame))
        return {};
    Profile target;
    if (gray) {
        const Curve curve = srgbCurve();
        if (curve) target.reset(cmsCreateGrayProfileTHR(context(), cmsD50_xyY(), curve.get()));
    } else {
        target.reset(cmsCreate_sRGBProfileTHR(context()));
    }
    if (!target) return outOfMemory("no memory for the sRGB profile");

    if (gray && frame.format() != PixelFormat::Indexed8) return greyThroughTable(source.get(), target.get(), frame);

    const cmsUInt32Number format = lcmsFormat(frame.format());
    const cmsUInt32Number flags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE | cmsFLAGS_COPY_ALPHA;
    const Transform transform(
        cmsCreateTransformTHR(context(), source.get(), format, target.get(), format, intentFor(source.get()), flags));
    if (!transform) return {};  // a profile Little CMS cannot use counts as none

    if (frame.format() == PixelFormat::Indexed8) {
        std::vector<Rgba> out(frame.palette.size());
        static_assert(sizeof(Rgba) == 4);
        cmsDoTransform(transform.get(), frame.palette.data(), out.data(), cmsUInt32Number(out.size()));
        frame.palette = std::move(out);
        return {};
    }
    return transformRows(transform.get(), frame);
}

std::unique_ptr<CmykToSrgb> CmykToSrgb::create(ByteView icc, bool inkInverted, unsigned extraSamples, bool sixteenBits)
{
    const Profile source = openProfile(icc);
    if (!source || cmsGetColorSpace(source.get()) != cmsSigCmykData || extraSamples > 7) return nullptr;
    const cmsProfileClassSignature cls = cmsGetDeviceClass(source.get());
    if (cls == cmsSigLinkClass || cls == cmsSigAbstractClass || cls == cmsSigNamedColorClass) return nullptr;
    const Profile target(cmsCreate_sRGBProfileTHR(context()));
    if (!target) return nullptr;
    const cmsUInt32Number in = (sixteenBits ? (inkInverted ? TYPE_CMYK_16_REV : TYPE_CMYK_16)
                                            : (inkInverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8)) |
                               EXTRA_SH(extraSamples);
    void* t = cmsCreateTransformTHR(context(), source.get(), in, target.get(), sixteenBits ? TYPE_RGB_16 : TYPE_RGB_8,
                                    intentFor(source.get()), cmsFLAGS_BLACKPOINTCOMPENSATION);
    if (!t) return nullptr;
    std::unique_ptr<CmykToSrgb> made(new (std::nothrow) CmykToSrgb(t));
    if (!made) cmsDeleteTransform(t);
    return made;
}

CmykToSrgb::~CmykToSrgb() { cmsDeleteTransform(transform_); }

void CmykToSrgb::convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) const
{
    cmsDoTransform(transform_, cmyk, rgb, cmsUInt32Number(pixels));
}

void CmykToSrgb::convert(const std::uint16_t* cmyk, std::uint16_t* rgb, std::size_t pixels) const
{
    cmsDoTransform(transform_, cmyk, rgb, cmsUInt32Number(pixels));
}

}  // namespace imaging::colour
