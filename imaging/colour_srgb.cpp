// Recognising sRGB: a profile is taken for sRGB by its colorants and curves, whatever it calls
// itself, and then left alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>

#include "imaging/colour.h"
#include "imaging/colour_lcms.h"

namespace imaging::colour {

using namespace detail;

namespace {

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

}  // namespace

bool detail::profileIsSrgb(cmsHPROFILE profile)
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

namespace {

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

}  // namespace

bool detail::recentlySrgb(ByteView icc) { return recentSrgbProfiles().contains(icc); }

void detail::rememberSrgb(ByteView icc) { recentSrgbProfiles().add(icc); }

bool isSrgb(ByteView icc)
{
    const Profile p = openProfile(icc);
    return p && profileIsSrgb(p.get());
}

}  // namespace imaging::colour
