#include "imaging/colour_lcms.h"

namespace imaging::colour::detail {

// Its only job is to keep Little CMS quiet about the damaged profiles that files carry (a
// refused profile is simply not used).
cmsContext context()
{
    static const cmsContext ctx = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(c, [](cmsContext, cmsUInt32Number, const char*) {});
        return c;
    }();
    return ctx;
}

Profile openProfile(ByteView icc)
{
    if (icc.size() < 132 || icc.size() > 0xFFFFFFFFu) return nullptr;  // less than a header and an empty tag table
    return Profile(cmsOpenProfileFromMemTHR(context(), icc.data(), cmsUInt32Number(icc.size())));
}

Curve srgbCurve()
{
    const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return Curve(cmsBuildParametricToneCurve(context(), 4, p));
}

cmsUInt32Number intentFor(cmsHPROFILE profile)
{
    if (cmsIsMatrixShaper(profile) || cmsIsCLUT(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT))
        return INTENT_RELATIVE_COLORIMETRIC;
    return INTENT_PERCEPTUAL;
}

}  // namespace imaging::colour::detail
