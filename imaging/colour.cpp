#include "imaging/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/colour_matrix.h"

namespace imaging::colour {

namespace {

// The PQ curve of SMPTE ST 2084 (its constants).
constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128, kPqC1 = 3424.0 / 4096, kPqC2 = 2413.0 / 4096 * 32,
                 kPqC3 = 2392.0 / 4096 * 32;

}  // namespace

double nitsToPq(double nits)
{
    const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), kPqM1);
    return std::pow((kPqC1 + kPqC2 * y) / (1 + kPqC3 * y), kPqM2);
}

namespace {

// One context for every call: its only job is to keep Little CMS quiet about the damaged
// profiles that files carry (a refused profile is simply not used).
cmsContext context()
{
    static const cmsContext ctx = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(c, [](cmsContext, cmsUInt32Number, const char*) {});
        return c;
    }();
    return ctx;
}

struct ProfileDeleter {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;
struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;
struct CurveDeleter {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveDeleter>;

Profile openProfile(ByteView icc)
{
    if (icc.size() < 132 || icc.size() > 0xFFFFFFFFu) return nullptr;  // less than a header and an empty tag table
    return Profile(cmsOpenProfileFromMemTHR(context(), icc.data(), cmsUInt32Number(icc.size())));
}

// sRGB's curve: IEC 61966-2.1, as Little CMS's parametric type 4.
Curve srgbCurve()
{
    const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return Curve(cmsBuildParametricToneCurve(context(), 4, p));
}

// Half an 8-bit step: a curve or colorant closer than this to sRGB's changes no 8-bit sample.
constexpr double kCurveTolerance = 0.5 / 255;
constexpr double kColorantTolerance = 0.002;

bool curveIsSrgb(const cmsToneCurve* curve, const cmsToneCurve* reference)
{
    if (!curve) return false;
    for (int i = 0; i <= 64; ++i) {
        const float v = float(i) / 64;
        if (std::abs(cmsEvalToneCurveFloat(curve, v) - cmsEvalToneCurveFloat(reference, v)) > kCurveTolerance)
            return false;
    }
    return true;
}

bool profileIsSrgb(cmsHPROFILE profile)
{
    // Built once: Little CMS samples a parametric curve at 4096 points when it makes one.
    static const Curve reference = srgbCurve();
    if (!reference) return false;
    if (cmsGetColorSpace(profile) == cmsSigGrayData) {
        return curveIsSrgb(static_cast<const cmsToneCurve*>(cmsReadTag(profile, cmsSigGrayTRCTag)), reference.get());
    }
    if (cmsGetColorSpace(profile) != cmsSigRgbData || !cmsIsMatrixShaper(profile)) return false;
    // sRGB's primaries and D65 white, adapted to D50 as every profile stores its colorants.
    static const cmsCIEXYZ kSrgb[3] = {{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int i = 0; i < 3; ++i) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorants[i]));
        if (!xyz || std::abs(xyz->X - kSrgb[i].X) > kColorantTolerance ||
            std::abs(xyz->Y - kSrgb[i].Y) > kColorantTolerance || std::abs(xyz->Z - kSrgb[i].Z) > kColorantTolerance)
            return false;
        if (!curveIsSrgb(static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[i])), reference.get()))
            return false;
    }
    return true;
}

// Relative colorimetric where the profile has it; a profile with perceptual tables only
// (some CMYK and camera profiles) is used as it was made to be.
cmsUInt32Number intentFor(cmsHPROFILE profile)
{
    if (cmsIsMatrixShaper(profile) || cmsIsCLUT(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT))
        return INTENT_RELATIVE_COLORIMETRIC;
    return INTENT_PERCEPTUAL;
}

// --- Profiles built from code points (ITU-T H.273) ---

// PQ's signal 0..1 to nits (nitsToPq is the other way).
double pqToNits(double e)
{
    const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / kPqM2);
    return 10000 * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1 / kPqM1);
}

// HDR stills and video are mostly mastered on 1000-nit displays, and HLG's reference display is
// one; without mastering metadata that is the peak assumed. 203 nits is the reference white of
// both PQ and HLG (BT.2408), which SDR shows as its white.
constexpr double kHdrPeakNits = 1000, kSdrWhiteNits = kReferenceWhiteNits;

// BT.2390's EETF from 0..kHdrPeakNits onto 0..kSdrWhiteNits, on PQ signals: one to one below
// the knee (about 90 nits), then a Hermite roll-off that reaches the SDR white at the peak.
double eetfToSdr(double nits)
{
    static const double peak = nitsToPq(kHdrPeakNits), maxLum = nitsToPq(kSdrWhiteNits) / peak;
    static const double knee = 1.5 * maxLum - 0.5;
    double e = std::min(nitsToPq(nits) / peak, 1.0);
    if (e > knee) {
        const double t = (e - knee) / (1 - knee), t2 = t * t, t3 = t2 * t;
        e = (2 * t3 - 3 * t2 + 1) * knee + (t3 - 2 * t2 + t) * (1 - knee) + (-2 * t3 + 3 * t2) * maxLum;
    }
    return std::min(pqToNits(e * peak) / kSdrWhiteNits, 1.0);
}

}  // namespace

double pqToSdrLinear(double signal) { return eetfToSdr(pqToNits(signal)); }

// HLG's inverse OETF, then its OOTF for the 1000-nit reference display (system gamma 1.2),
// applied per channel: that keeps neutrals exact and needs no luminance of the pixel.
double hlgToSdrLinear(double signal)
{
    constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
    const double e = std::clamp(signal, 0.0, 1.0);
    const double scene = e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
    return eetfToSdr(kHdrPeakNits * std::pow(scene, 1.2));
}

namespace {

// The transfer of a code point as a curve from signal to relative linear light; nothing for
// sRGB's own or for unknown values (which count as unspecified, that is sRGB).
Curve curveForTransfer(std::uint8_t transfer)
{
    using namespace h273::transfer;
    switch (transfer) {
    case kBt709:
    case kBt601:
    case kBt2020TenBit:
    case kBt2020TwelveBit: {  // BT.709's camera curve, inverted, as viewers apply it
        const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
        return Curve(cmsBuildParametricToneCurve(context(), 4, p));
    }
    case kGamma22: {
        const double g = 2.2;
        return Curve(cmsBuildParametricToneCurve(context(), 1, &g));
    }
    case kGamma28: {
        const double g = 2.8;
        return Curve(cmsBuildParametricToneCurve(context(), 1, &g));
    }
    case kLinear: {
        const double g = 1.0;
        return Curve(cmsBuildParametricToneCurve(context(), 1, &g));
    }
    case kPq:
    case kHlg: {
        // Tabulated, with the tone mapping in it: Little CMS itself has none.
        constexpr int n = 4096;
        std::vector<float> table(n);
        for (int i = 0; i < n; ++i) {
            const double s = double(i) / (n - 1);
            table[i] = float(transfer == kPq ? pqToSdrLinear(s) : hlgToSdrLinear(s));
        }
        return Curve(cmsBuildTabulatedToneCurveFloat(context(), n, table.data()));
    }
    default: return nullptr;
    }
}

// Primaries (x, y of red, green, blue) and white of a code point; nothing for BT.709 (sRGB's)
// and for unknown values.
bool primariesFor(std::uint8_t code, cmsCIExyYTRIPLE& primaries, cmsCIExyY& white)
{
    using namespace h273::primaries;
    white = {0.3127, 0.3290, 1};
    switch (code) {
    case kBt2020: primaries = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}}; return true;
    case kDciP3: white = {0.314, 0.351, 1}; [[fallthrough]];
    case kDisplayP3: primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}; return true;
    default: return false;
    }
}

// The profile that the code points describe; nothing when they describe sRGB (or nothing known).
Profile profileForCicp(const ColourInfo::Cicp& cicp, bool gray)
{
    cmsCIExyYTRIPLE primaries;
    cmsCIExyY white;
    const bool ownPrimaries = !gray && primariesFor(cicp.primaries, primaries, white);
    Curve curve = curveForTransfer(cicp.transfer);
    if (!ownPrimaries && !curve) return nullptr;
    if (!curve) curve = srgbCurve();
    if (!curve) return nullptr;
    if (gray) return Profile(cmsCreateGrayProfileTHR(context(), cmsD50_xyY(), curve.get()));
    if (!ownPrimaries) primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};  // BT.709, sRGB's
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    return Profile(cmsCreateRGBProfileTHR(context(), &white, &primaries, curves));
}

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

// The photos of one camera or phone carry the same profile, and opening an sRGB profile to
// recognise it costs more than the rest of its handling (Little CMS samples each parametric
// curve at 4096 points): the last few RGB profiles found to be sRGB are known by their bytes.
class RecentSrgbProfiles {
public:
    bool contains(ByteView icc)
    {
        const std::lock_guard lock(mutex_);
        return std::any_of(recent_.begin(), recent_.end(),
                           [&](const Bytes& r) { return std::equal(r.begin(), r.end(), icc.begin(), icc.end()); });
    }
    void add(ByteView icc)
    {
        const std::lock_guard lock(mutex_);
        try {
            recent_[next_].assign(icc.begin(), icc.end());
            next_ = (next_ + 1) % recent_.size();
        } catch (const std::bad_alloc&) {
            recent_[next_].clear();  // only a shortcut is lost
        }
    }

private:
    std::mutex mutex_;
    std::array<Bytes, 4> recent_;
    std::size_t next_ = 0;
};

RecentSrgbProfiles& recentSrgbProfiles()
{
    static RecentSrgbProfiles recent;
    return recent;
}

// The source's profile, or nothing when the frame is to be left as it is. byCode: whether it
// was made from the code points.
Profile sourceProfile(const ColourInfo& colour, bool gray, bool& byCode)
{
    byCode = false;
    if (!colour.icc.empty()) {
        if (!gray && recentSrgbProfiles().contains(colour.icc)) return nullptr;
        if (Profile p = openProfile(colour.icc)) {
            const cmsProfileClassSignature cls = cmsGetDeviceClass(p.get());
            const bool fits = cmsGetColorSpace(p.get()) == (gray ? cmsSigGrayData : cmsSigRgbData) &&
                              cls != cmsSigLinkClass && cls != cmsSigAbstractClass && cls != cmsSigNamedColorClass;
            if (fits && profileIsSrgb(p.get())) {
                if (!gray) recentSrgbProfiles().add(colour.icc);
                return nullptr;
            }
            if (fits) return p;
        }
    }
    byCode = colour.cicp.has_value();
    if (colour.cicp) return profileForCicp(*colour.cicp, gray);
    return nullptr;
}

// Code points that keep sRGB's primaries (BT.709's) change only the curve, the same for each
// channel, so a 16-bit frame goes through one table of every sample value: the transfer's
// curve, then sRGB's, in floating point. One table per transfer, made once: the curves of PQ
// and HLG hold the tone mapping, whose thousands of pow() calls, and Little CMS's making of a
// transform, cost more than converting the pixels of a photo. Nothing for a transfer that
// needs none.
const std::vector<std::uint16_t>* transferTable(std::uint8_t transfer)
{
    static std::mutex mutex;
    static std::array<std::unique_ptr<std::vector<std::uint16_t>>, 256> tables;
    const std::lock_guard lock(mutex);
    if (tables[transfer]) return tables[transfer].get();
    const Curve curve = curveForTransfer(transfer);
    if (!curve) return nullptr;
    auto table = std::make_unique<std::vector<std::uint16_t>>(65536);
    for (std::size_t v = 0; v < table->size(); ++v) {
        const double light = std::clamp(double(cmsEvalToneCurveFloat(curve.get(), float(v) / 65535)), 0.0, 1.0);
        const double signal = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
        (*table)[v] = std::uint16_t(std::lround(signal * 65535));
    }
    tables[transfer] = std::move(table);
    return tables[transfer].get();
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

bool isSrgb(ByteView icc)
{
    const Profile p = openProfile(icc);
    return p && profileIsSrgb(p.get());
}

Status toSrgb(Bitmap& frame, const ColourInfo& colour)
{
    if (colour.empty() || frame.empty()) return {};
    const bool gray = isGray(frame.format());
    bool byCode = false;
    const Profile source = sourceProfile(colour, gray, byCode);
    if (!source) return {};
    cmsCIExyYTRIPLE primaries;
    cmsCIExyY white;
    if (byCode && is16Bit(frame.format()) && (gray || !primariesFor(colour.cicp->primaries, primaries, white))) {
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
