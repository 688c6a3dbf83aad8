// What the colour module's files share: Little CMS handles and the pieces of each job that
// the transform (colour.cpp) calls on. Recognising sRGB is in colour_srgb.cpp, code points and
// their tone mapping in colour_cicp.cpp. Internal to the module: Little CMS stays behind it.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/bitmap.h"

namespace imaging::colour::detail {

// One context for every call, which keeps Little CMS quiet about damaged profiles.
cmsContext context();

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

// The profile, or nothing for one Little CMS refuses (or too short to be one).
Profile openProfile(ByteView icc);
// sRGB's curve: IEC 61966-2.1, as Little CMS's parametric type 4.
Curve srgbCurve();
// Relative colorimetric where the profile has it; a profile with perceptual tables only
// (some CMYK and camera profiles) is used as it was made to be.
cmsUInt32Number intentFor(cmsHPROFILE profile);

// --- Recognising sRGB (colour_srgb.cpp)

// True for a profile whose colorants and curves are sRGB's (grey: sRGB's curve).
bool profileIsSrgb(cmsHPROFILE profile);
// The last few RGB profiles found to be sRGB, known by their bytes.
bool recentlySrgb(ByteView icc);
void rememberSrgb(ByteView icc);

// --- Code points (colour_cicp.cpp)

// The profile that the code points describe; nothing when they describe sRGB (or nothing known).
Profile profileForCicp(const ColourInfo::Cicp& cicp, bool gray);
// True when the primaries are sRGB's own (BT.709), or a value not known, which counts as them.
bool keepsSrgbPrimaries(std::uint8_t primaries);
// A table of every 16-bit sample value through the transfer's curve and then sRGB's, made once
// per transfer; nothing for a transfer that needs none.
const std::vector<std::uint16_t>* transferTable(std::uint8_t transfer);

}  // namespace imaging::colour::detail
