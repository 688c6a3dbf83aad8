// Code points (ITU-T H.273) into profiles: the primaries and transfers this program knows, and
// the tone mapping of PQ and HLG to SDR in their curves.
#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "imaging/colour.h"
#include "imaging/colour_lcms.h"

namespace imaging::colour {

using namespace detail;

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

}  // namespace

Profile detail::profileForCicp(const ColourInfo::Cicp& cicp, bool gray)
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

bool detail::keepsSrgbPrimaries(std::uint8_t code)
{
    cmsCIExyYTRIPLE primaries;
    cmsCIExyY white;
    return !primariesFor(code, primaries, white);
}

// Code points that keep sRGB's primaries (BT.709's) change only the curve, the same for each
// channel, so a 16-bit frame goes through one table of every sample value: the transfer's
// curve, then sRGB's, in floating point. One table per transfer, made once: the curves of PQ
// and HLG hold the tone mapping, whose thousands of pow() calls, and Little CMS's making of a
// transform, cost more than converting the pixels of a photo. Nothing for a transfer that
// needs none.
const std::vector<std::uint16_t>* detail::transferTable(std::uint8_t transfer)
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

}  // namespace imaging::colour
