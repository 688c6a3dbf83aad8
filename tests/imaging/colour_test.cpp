// The colour module alone: which profiles count as sRGB, what a transform leaves alone (alpha,
// grey, indices), code points and the HDR tone mapping.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "imaging/colour.h"
#include "support/fixtures.h"

namespace {

using imaging::Bitmap;
using imaging::Bytes;
using imaging::ColourInfo;
using imaging::PixelFormat;
namespace colour = imaging::colour;

Bytes save(cmsHPROFILE p)
{
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsCloseProfile(p);
    return out;
}

cmsToneCurve* srgbCurve()
{
    const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

const cmsCIExyY kD65{0.3127, 0.3290, 1};
const cmsCIExyYTRIPLE kSrgbPrimaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
const cmsCIExyYTRIPLE kP3Primaries{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};

Bytes rgbProfile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, const char* description = nullptr)
{
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &primaries, curves);
    cmsFreeToneCurve(curve);
    if (description) {
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", description);
        cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    }
    return save(p);
}

// As the widespread v2 sRGB profiles store it: the curve as a table of 1024 entries.
Bytes tabulatedSrgbV2()
{
    cmsToneCurve* exact = srgbCurve();
    std::vector<cmsUInt16Number> table(1024);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = cmsUInt16Number(std::lround(cmsEvalToneCurveFloat(exact, float(i) / 1023) * 65535));
    cmsFreeToneCurve(exact);
    cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(table.size()), table.data());
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &kSrgbPrimaries, curves);
    cmsFreeToneCurve(curve);
    cmsSetProfileVersion(p, 2.1);
    return save(p);
}

Bytes grayProfile(cmsToneCurve* curve)
{
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return save(p);
}

struct SrgbRow {
    const char* name;
    Bytes (*profile)();
    bool srgb;
};

class RecognisesSrgb : public ::testing::TestWithParam<SrgbRow> {};

TEST_P(RecognisesSrgb, ByColorantsAndCurvesNotByName)
{
    EXPECT_EQ(colour::isSrgb(GetParam().profile()), GetParam().srgb);
}

INSTANTIATE_TEST_SUITE_P(
    Colour, RecognisesSrgb,
    ::testing::Values(
        SrgbRow{"BuiltIn", [] { return save(cmsCreate_sRGBProfile()); }, true},
        SrgbRow{"TabulatedV2", tabulatedSrgbV2, true},
        SrgbRow{"GreyWithSrgbCurve", [] { return grayProfile(srgbCurve()); }, true},
        SrgbRow{"P3CalledSrgb", [] { return rgbProfile(kP3Primaries, srgbCurve(), "sRGB IEC61966-2.1"); }, false},
        SrgbRow{"SrgbPrimariesGamma22", [] { return rgbProfile(kSrgbPrimaries, cmsBuildGamma(nullptr, 2.2)); }, false},
        SrgbRow{"Grey22", [] { return grayProfile(cmsBuildGamma(nullptr, 2.2)); }, false},
        SrgbRow{"NotAProfile", [] { return Bytes(400, 7); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

Bitmap filled(PixelFormat format, std::initializer_list<std::uint16_t> pixel)
{
    Bitmap b = Bitmap::create(4, 2, format).value();
    const std::size_t n = pixel.size();
    for (std::uint32_t y = 0; y < b.height(); ++y)
        for (std::uint32_t x = 0; x < b.width(); ++x) {
            std::size_t c = 0;
            for (std::uint16_t v : pixel) {
                if (imaging::is16Bit(format))
                    b.rowAs<std::uint16_t>(y)[x * n + c] = v;
                else
                    b.row(y)[x * n + c] = std::uint8_t(v);
                ++c;
            }
        }
    return b;
}

ColourInfo withIcc(Bytes icc)
{
    ColourInfo c;
    c.icc = std::move(icc);
    return c;
}

TEST(Colour, KeepsAlphaAndLayoutAndMovesTheColours)
{
    const ColourInfo p3 = withIcc(rgbProfile(kP3Primaries, srgbCurve()));
    for (PixelFormat f : {PixelFormat::Rgba8, PixelFormat::Rgba16}) {
        const std::uint16_t top = imaging::is16Bit(f) ? 65535 : 255, alpha = imaging::is16Bit(f) ? 12345 : 77;
        Bitmap b = filled(f, {top, std::uint16_t(top / 2), std::uint16_t(top / 4), alpha});
        ASSERT_TRUE(colour::toSrgb(b, p3).ok());
        EXPECT_EQ(b.format(), f);
        const auto p = testsupport::pixelAt(b, 3, 1);
        EXPECT_EQ(p.a, imaging::is16Bit(f) ? 12345 : 77 * 257) << toString(f);
        EXPECT_EQ(p.r, 65535) << toString(f);             // P3's orange is redder than sRGB can show
        EXPECT_LT(p.g, 65535 / 2 - 1000) << toString(f);  // and its green share falls
    }
}

// A matrix-shaper whose colorants are zero or collapse onto a line (as some scanners write)
// opens in Little CMS but would turn every picture into noise: it counts as no profile.
TEST(Colour, ProfileWithDegenerateColorantsIsSetAside)
{
    const cmsCIEXYZ zero{0, 0, 0}, farOff{-32768, 0, 0};
    const struct {
        const char* name;
        cmsCIEXYZ r, g, b;
    } rows[] = {{"all zero", zero, zero, zero},
                {"one huge, the rest zero", zero, farOff, zero},
                {"green equals red", {0.4361, 0.2225, 0.0139}, {0.4361, 0.2225, 0.0139}, {0.1431, 0.0606, 0.7141}}};
    for (const auto& row : rows) {
        cmsToneCurve* curve = srgbCurve();
        cmsToneCurve* curves[3] = {curve, curve, curve};
        cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &kP3Primaries, curves);
        cmsFreeToneCurve(curve);
        cmsWriteTag(p, cmsSigRedColorantTag, &row.r);
        cmsWriteTag(p, cmsSigGreenColorantTag, &row.g);
        cmsWriteTag(p, cmsSigBlueColorantTag, &row.b);
        const ColourInfo damaged = withIcc(save(p));
        for (PixelFormat f : {PixelFormat::Rgba8, PixelFormat::Rgba16}) {
            const Bitmap before = filled(f, {200, 100, 50, 255});
            Bitmap b = filled(f, {200, 100, 50, 255});
            ASSERT_TRUE(colour::toSrgb(b, damaged).ok()) << row.name;
            EXPECT_EQ(testsupport::maxDifference(b, before), 0u) << row.name << ' ' << toString(f);
        }
    }
    // The same profile with its own colorants still moves the colours.
    const ColourInfo p3 = withIcc(rgbProfile(kP3Primaries, srgbCurve()));
    Bitmap b = filled(PixelFormat::Rgba8, {200, 100, 50, 255});
    const Bitmap before = filled(PixelFormat::Rgba8, {200, 100, 50, 255});
    ASSERT_TRUE(colour::toSrgb(b, p3).ok());
    EXPECT_GT(testsupport::maxDifference(b, before), 0u);
}

// 8-bit RGB from matrix-shaper profiles, the kind phones, cameras and editors write, against
// Little CMS in floating point: every sample within one level, out-of-gamut colours clipped
// alike. The imaginary primaries take sums that leave the fast path's range.
struct MatrixRow {
    const char* name;
    cmsCIExyY white;
    cmsCIExyYTRIPLE primaries;
    double gamma;  // 0: sRGB's curve
};

class MatrixShapers : public ::testing::TestWithParam<MatrixRow> {};

TEST_P(MatrixShapers, EightBitSamplesMatchLittleCms)
{
    const MatrixRow& r = GetParam();
    cmsToneCurve* curve = r.gamma > 0 ? cmsBuildGamma(nullptr, r.gamma) : srgbCurve();
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&r.white, &r.primaries, curves);
    cmsFreeToneCurve(curve);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM reference = cmsCreateTransform(profile, TYPE_RGB_DBL, srgb, TYPE_RGB_DBL,
                                                 INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
    ASSERT_NE(reference, nullptr);
    const ColourInfo colour = withIcc(save(profile));
    cmsCloseProfile(srgb);

    // Every 17th level of each channel, then the neutral ramp.
    constexpr unsigned kSteps = 16, kWidth = 256;
    const unsigned pixels = (kSteps * kSteps * kSteps) + 256;
    Bitmap b = Bitmap::create(kWidth, (pixels + kWidth - 1) / kWidth, PixelFormat::Rgb8).value();
    for (unsigned i = 0; i < b.width() * b.height(); ++i) {
        std::uint8_t* p = b.data() + i * 3;
        if (i < kSteps * kSteps * kSteps)
            p[0] = std::uint8_t(i % kSteps * 17), p[1] = std::uint8_t(i / kSteps % kSteps * 17),
            p[2] = std::uint8_t(i / kSteps / kSteps * 17);
        else
            p[0] = p[1] = p[2] = std::uint8_t(i - kSteps * kSteps * kSteps);
    }
    const Bitmap source = b.clone().value();
    ASSERT_TRUE(colour::toSrgb(b, colour).ok());

    unsigned worst = 0;
    for (unsigned i = 0; i < b.width() * b.height(); ++i) {
        double in[3], out[3];
        for (int c = 0; c < 3; ++c) in[c] = source.data()[i * 3 + c] / 255.0;
        cmsDoTransform(reference, in, out, 1);
        for (int c = 0; c < 3; ++c) {
            const int expected = int(std::lround(std::clamp(out[c], 0.0, 1.0) * 255));
            worst = std::max(worst, unsigned(std::abs(expected - int(b.data()[i * 3 + c]))));
        }
    }
    cmsDeleteTransform(reference);
    EXPECT_LE(worst, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Colour, MatrixShapers,
    ::testing::Values(MatrixRow{"DisplayP3", kD65, kP3Primaries, 0},
                      MatrixRow{"AdobeRgb", kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, 2.2},
                      MatrixRow{"ProPhoto",
                                {0.3457, 0.3585, 1},
                                {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}},
                                1.8},
                      MatrixRow{"LinearSrgbPrimaries", kD65, kSrgbPrimaries, 1.0},
                      MatrixRow{"ImaginaryPrimaries", kD65, {{0.9, 0.1, 1}, {0.0, 1.1, 1}, {0.1, -0.1, 1}}, 2.2}),
    [](const auto& info) { return std::string(info.param.name); });

// Profiles met again (the photos of one phone) are judged as the first time: an sRGB profile
// leaves the frame alone on every file, and one with its curve but other primaries does not.
TEST(Colour, ProfilesMetAgainAreJudgedAlike)
{
    const Bytes srgb = save(cmsCreate_sRGBProfile());
    const Bytes p3 = rgbProfile(kP3Primaries, srgbCurve());  // sRGB's curve, other primaries
    const Bitmap source = filled(PixelFormat::Rgb8, {200, 120, 40});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Bitmap same = source.clone().value();
        ASSERT_TRUE(colour::toSrgb(same, withIcc(srgb)).ok());
        EXPECT_EQ(testsupport::maxDifference(same, source), 0u);
        Bitmap moved = source.clone().value();
        ASSERT_TRUE(colour::toSrgb(moved, withIcc(p3)).ok());
        EXPECT_GT(testsupport::maxDifference(moved, source), 5u);
    }
    // An RGB profile on a grey frame is no description of it, whatever was seen before: the
    // frame's code points then decide (here BT.709's curve, which is not sRGB's).
    ColourInfo rgbOnGrey = withIcc(srgb);
    rgbOnGrey.cicp = ColourInfo::Cicp{1, 1, 0, true};
    const Bitmap grey = filled(PixelFormat::Gray8, {60});
    Bitmap fromCicp = grey.clone().value();
    ASSERT_TRUE(colour::toSrgb(fromCicp, rgbOnGrey).ok());
    EXPECT_NE(testsupport::pixelAt(fromCicp, 0, 0), testsupport::pixelAt(grey, 0, 0));
}

// Grey profiles against Little CMS in floating point, at 8 and 16 bits, dark end included:
// its integer grey pipelines put a linear grey of 1/255 at 6/255 where it belongs at 13/255.
TEST(Colour, GreySamplesMatchLittleCmsInFloatingPoint)
{
    const double gammas[] = {1.0, 1.8, 2.2};
    for (double gamma : gammas)
        for (PixelFormat f : {PixelFormat::Gray8, PixelFormat::GrayA16}) {
            SCOPED_TRACE(std::to_string(gamma) + " " + toString(f));
            cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
            cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
            cmsFreeToneCurve(curve);
            cmsToneCurve* srgb = srgbCurve();
            cmsHPROFILE target = cmsCreateGrayProfile(cmsD50_xyY(), srgb);
            cmsFreeToneCurve(srgb);
            cmsHTRANSFORM reference = cmsCreateTransform(profile, TYPE_GRAY_DBL, target, TYPE_GRAY_DBL,
                                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
            ASSERT_NE(reference, nullptr);
            const ColourInfo colour = withIcc(save(profile));
            cmsCloseProfile(target);

            const bool deep = imaging::is16Bit(f);
            const unsigned top = deep ? 65535 : 255, samples = 512;
            Bitmap b = Bitmap::create(samples, 1, f).value();
            auto valueAt = [&](unsigned x) { return x < 256 ? x : (x - 256) * (top / 255); };  // dark end, then all
            for (unsigned x = 0; x < samples; ++x) {
                if (deep) {
                    b.rowAs<std::uint16_t>(0)[x * 2] = std::uint16_t(std::min(valueAt(x), top));
                    b.rowAs<std::uint16_t>(0)[x * 2 + 1] = 4321;
                } else {
                    b.row(0)[x] = std::uint8_t(x % 256);
                }
            }
            ASSERT_TRUE(colour::toSrgb(b, colour).ok());
            double worst = 0;
            for (unsigned x = 0; x < samples; ++x) {
                const unsigned in = deep ? std::min(valueAt(x), top) : x % 256;
                double linear = double(in) / top, out = 0;
                cmsDoTransform(reference, &linear, &out, 1);
                const unsigned got = deep ? b.rowAs<std::uint16_t>(0)[x * 2] : b.row(0)[x];
                worst = std::max(worst, std::abs(std::clamp(out, 0.0, 1.0) * top - got));
                if (deep) {
                    EXPECT_EQ(b.rowAs<std::uint16_t>(0)[x * 2 + 1], 4321);
                }
            }
            cmsDeleteTransform(reference);
            EXPECT_LE(worst, 1.0);
        }
}

TEST(Colour, GreyStaysGreyWithItsAlpha)
{
    const ColourInfo gamma22 = withIcc(grayProfile(cmsBuildGamma(nullptr, 2.2)));
    Bitmap b = filled(PixelFormat::GrayA16, {20000, 999});
    ASSERT_TRUE(colour::toSrgb(b, gamma22).ok());
    ASSERT_EQ(b.format(), PixelFormat::GrayA16);
    const auto p = testsupport::pixelAt(b, 0, 0);
    EXPECT_EQ(p.a, 999);
    // Gamma 2.2 and sRGB's curve differ most in the shadows: the sample moves, a little.
    EXPECT_NE(p.r, 20000);
    EXPECT_NEAR(p.r, 20000, 1500);
}

TEST(Colour, IndexedFramesChangeOnlyTheirPalette)
{
    Bitmap b = filled(PixelFormat::Indexed8, {1});
    b.palette = {{0, 0, 0, 255}, {200, 40, 40, 128}};
    ASSERT_TRUE(colour::toSrgb(b, withIcc(rgbProfile(kP3Primaries, srgbCurve()))).ok());
    EXPECT_EQ(b.row(1)[3], 1);
    EXPECT_EQ(b.palette[0], (imaging::Rgba{0, 0, 0, 255}));
    EXPECT_EQ(b.palette[1].a, 128);
    EXPECT_GT(b.palette[1].r, 200);  // P3 reds are redder than sRGB's
}

TEST(Colour, CodePointsActLikeTheProfileTheyName)
{
    ColourInfo p3Cicp;
    p3Cicp.cicp = ColourInfo::Cicp{12, 13, 0, true};
    Bitmap byCicp = filled(PixelFormat::Rgb8, {30, 160, 90});
    Bitmap byIcc = filled(PixelFormat::Rgb8, {30, 160, 90});
    ASSERT_TRUE(colour::toSrgb(byCicp, p3Cicp).ok());
    ASSERT_TRUE(colour::toSrgb(byIcc, withIcc(rgbProfile(kP3Primaries, srgbCurve()))).ok());
    EXPECT_LE(testsupport::maxDifference(byCicp, byIcc), 1u);
    EXPECT_NE(byCicp.row(0)[0], 30);

    ColourInfo srgbCicp;
    srgbCicp.cicp = ColourInfo::Cicp{1, 13, 0, true};
    Bitmap untouched = filled(PixelFormat::Rgb8, {30, 160, 90});
    ASSERT_TRUE(colour::toSrgb(untouched, srgbCicp).ok());
    EXPECT_EQ(untouched.row(0)[1], 160);
}

double nitsToPq(double nits)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    const double y = std::pow(nits / 10000, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

TEST(Colour, HdrToneMapping)
{
    // Dark and mid tones as they are (203 nits being SDR's white), highlights rolled off to
    // white at the assumed 1000-nit peak and beyond, never decreasing.
    EXPECT_NEAR(colour::pqToSdrLinear(nitsToPq(5)), 5 / 203.0, 1e-3);
    EXPECT_NEAR(colour::pqToSdrLinear(nitsToPq(60)), 60 / 203.0, 1e-3);
    EXPECT_DOUBLE_EQ(colour::pqToSdrLinear(nitsToPq(1000)), 1.0);
    EXPECT_DOUBLE_EQ(colour::pqToSdrLinear(1.0), 1.0);
    const double white = colour::pqToSdrLinear(nitsToPq(203));
    EXPECT_GT(white, 0.7);
    EXPECT_LT(white, 0.9);
    // HLG's reference white (75%) is 203 nits on its reference display too.
    EXPECT_NEAR(colour::hlgToSdrLinear(0.75), white, 0.01);
    double last = 0;
    for (int i = 0; i <= 1000; ++i) {
        const double pq = colour::pqToSdrLinear(i / 1000.0), hlg = colour::hlgToSdrLinear(i / 1000.0);
        EXPECT_GE(pq, last - 1e-12);
        EXPECT_GE(hlg, 0);
        EXPECT_LE(hlg, 1);
        last = pq;
    }
}

TEST(Colour, PqFramesGoThroughTheToneMapping)
{
    ColourInfo pq;
    pq.cicp = ColourInfo::Cicp{9, 16, 0, true};  // BT.2020 primaries, PQ
    const auto level = [](double nits) { return std::uint16_t(std::lround(nitsToPq(nits) * 65535)); };
    Bitmap b = filled(PixelFormat::Rgb16, {level(4000), level(4000), level(4000)});
    b.rowAs<std::uint16_t>(1)[0] = b.rowAs<std::uint16_t>(1)[1] = b.rowAs<std::uint16_t>(1)[2] = level(20);
    ASSERT_TRUE(colour::toSrgb(b, pq).ok());
    EXPECT_EQ(testsupport::pixelAt(b, 1, 0).g, 65535);  // far above the peak: white
    const auto dim = testsupport::pixelAt(b, 0, 1);     // 20 nits: 20/203 of white, in sRGB's curve
    EXPECT_NEAR(dim.g / 65535.0, 0.35, 0.02);
    EXPECT_NEAR(dim.r, dim.b, 64);  // neutral stays neutral
}

// Code points with sRGB's primaries go through a table of the transfer's curve, not Little CMS:
// the same colours as a profile of that curve and those primaries gives, alpha untouched.
TEST(Colour, CodePointsOfSrgbPrimariesMatchTheirProfile)
{
    ColourInfo gamma22;
    gamma22.cicp = ColourInfo::Cicp{1, 4, 0, true};
    Bitmap byCicp = Bitmap::create(256, 1, PixelFormat::Rgba16).value();
    for (std::uint32_t x = 0; x < 256; ++x)
        for (int c = 0; c < 4; ++c) byCicp.rowAs<std::uint16_t>(0)[4 * x + c] = std::uint16_t(x * 257 / (c + 1));
    Bitmap byIcc = byCicp.clone().value();
    ASSERT_TRUE(colour::toSrgb(byCicp, gamma22).ok());
    ASSERT_TRUE(colour::toSrgb(byIcc, withIcc(rgbProfile(kSrgbPrimaries, cmsBuildGamma(nullptr, 2.2)))).ok());
    EXPECT_LE(testsupport::maxDifference(byCicp, byIcc), 1u);
    EXPECT_LT(byCicp.rowAs<std::uint16_t>(0)[4 * 40], 40 * 257);  // near black, gamma 2.2 is darker than sRGB
    for (std::uint32_t x = 0; x < 256; ++x) EXPECT_EQ(byCicp.rowAs<std::uint16_t>(0)[4 * x + 3], x * 257 / 4);
}

TEST(Colour, CmykNeedsACmykProfile)
{
    EXPECT_EQ(colour::CmykToSrgb::create(rgbProfile(kP3Primaries, srgbCurve()), false), nullptr);
    EXPECT_EQ(colour::CmykToSrgb::create(Bytes(300, 1), true), nullptr);
}

}  // namespace
