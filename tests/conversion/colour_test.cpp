// Profiled sources converted to every target: the output, which carries no profile, must show
// what Little CMS makes of the source in sRGB (ΔE2000 per patch of a chart).
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "colour_fixtures.h"
#include "conversion_test_support.h"

namespace {

using namespace colourfixtures;
using imaging::Bytes;
using imaging::Container;
using imaging::PixelFormat;

// Little CMS in floating point, as the reference: device samples of a profile to Lab, and
// to sRGB clipped to its gamut.
class Reference {
public:
    explicit Reference(const Bytes& icc, bool cmyk = false)
    {
        source_ = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
        srgb_ = cmsCreate_sRGBProfile();
        lab_ = cmsCreateLab4Profile(nullptr);
        if (!source_) return;
        const cmsColorSpaceSignature space = cmsGetColorSpace(source_);
        const cmsUInt32Number in = space == cmsSigGrayData ? TYPE_GRAY_DBL : cmyk ? TYPE_CMYK_DBL : TYPE_RGB_DBL;
        const cmsUInt32Number intent = cmyk ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC;
        toSrgb_ = cmsCreateTransform(source_, in, srgb_, TYPE_RGB_DBL, intent, cmsFLAGS_BLACKPOINTCOMPENSATION);
        toLab_ = cmsCreateTransform(source_, in, lab_, TYPE_Lab_DBL, intent, cmsFLAGS_BLACKPOINTCOMPENSATION);
        srgbToLab_ = cmsCreateTransform(srgb_, TYPE_RGB_DBL, lab_, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        cmyk_ = cmyk;
    }
    ~Reference()
    {
        for (auto t : {toSrgb_, toLab_, srgbToLab_})
            if (t) cmsDeleteTransform(t);
        for (auto p : {source_, srgb_, lab_})
            if (p) cmsCloseProfile(p);
    }
    bool valid() const { return toSrgb_ && toLab_ && srgbToLab_; }

    struct Patch {
        cmsCIELab expected;  // the source in sRGB, clipped to its gamut
        bool inGamut;
        double clipDistance;  // ΔE2000 from the unclipped colour to the clipped one
    };
    Patch render(Sample device) const
    {
        if (cmyk_)
            for (auto& v : device) v *= 100;  // Little CMS takes floating-point inks in percent
        double rgb[3];
        cmsCIELab unclipped;
        cmsDoTransform(toSrgb_, device.data(), rgb, 1);
        cmsDoTransform(toLab_, device.data(), &unclipped, 1);
        bool inGamut = true;
        for (double& v : rgb) {
            inGamut = inGamut && v > -0.002 && v < 1.002;
            v = std::clamp(v, 0.0, 1.0);
        }
        Patch p{lab(Sample{rgb[0], rgb[1], rgb[2], 1}), inGamut, 0};
        p.clipDistance = cmsCIE2000DeltaE(&unclipped, &p.expected, 1, 1, 1);
        return p;
    }
    cmsCIELab lab(Sample srgb) const
    {
        cmsCIELab out;
        cmsDoTransform(srgbToLab_, srgb.data(), &out, 1);
        return out;
    }

private:
    cmsHPROFILE source_ = nullptr, srgb_ = nullptr, lab_ = nullptr;
    cmsHTRANSFORM toSrgb_ = nullptr, toLab_ = nullptr, srgbToLab_ = nullptr;
    bool cmyk_ = false;
};

struct Figures {
    double mean = 0, worst = 0;  // over the in-gamut patches
    unsigned outOfGamut = 0;
    double worstClip = 0, worstClipped = 0;  // how far those lie outside, and our distance to their clipped colour
};

// The output's patches against the reference's rendering of the given device samples.
Figures compare(const imaging::Bitmap& output, const Reference& reference, const std::vector<Sample>& device)
{
    Figures f;
    unsigned inGamut = 0;
    for (unsigned i = 0; i < device.size(); ++i) {
        const Reference::Patch want = reference.render(device[i]);
        const cmsCIELab got = reference.lab(patchMean(output, i));
        const double d = cmsCIE2000DeltaE(&want.expected, &got, 1, 1, 1);
        if (want.inGamut) {
            f.mean += d, ++inGamut;
            f.worst = std::max(f.worst, d);
        } else {
            ++f.outOfGamut;
            f.worstClip = std::max(f.worstClip, want.clipDistance);
            f.worstClipped = std::max(f.worstClipped, d);
        }
    }
    if (inGamut) f.mean /= inGamut;
    return f;
}

std::vector<Sample> devicePatches(const imaging::Bitmap& decodedSource)
{
    std::vector<Sample> device;
    for (unsigned i = 0; i < kPatches; ++i) device.push_back(patchMean(decodedSource, i));
    return device;
}

void report(const std::string& what, const Figures& f)
{
    std::printf("[ colour   ] %-28s mean %.2f worst %.2f", what.c_str(), f.mean, f.worst);
    if (f.outOfGamut)
        std::printf("  | %u out of gamut, by up to %.1f; output to clipped worst %.2f", f.outOfGamut, f.worstClip,
                    f.worstClipped);
    std::printf("\n");
}

struct Target {
    const char* text;
    Container container;
    double mean, worst;  // limits over in-gamut patches
};
// Lossless targets to 1 mean and 3 worst; JPEG and JPEG XR (lossy at our default quality) to 2
// mean; GIF, quantised, to 3 mean. The worst of the lossy ones only catches gross faults.
constexpr Target kTargets[] = {
    {"Png", Container::Png, 1.0, 3.0},  {"Bmp", Container::Bmp, 1.0, 3.0},    {"Tiff", Container::Tiff, 1.0, 3.0},
    {"Jpg", Container::Jpeg, 2.0, 6.0}, {"Wmp", Container::JpegXr, 2.0, 6.0}, {"Gif", Container::Gif, 3.0, 8.0},
};

struct Case {
    ProfileKind profile;
    Container source;
    Target target;
};

std::string caseName(const Case& c)
{
    const char* source = c.source == Container::Png    ? "png"
                         : c.source == Container::Jpeg ? "jpeg"
                         : c.source == Container::Tiff ? "tiff"
                                                       : "webp";
    return std::string(name(c.profile)) + "_" + source + "_to_" + c.target.text;
}

void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

std::vector<Case> everyCase()
{
    std::vector<Case> cases;
    for (ProfileKind p : {ProfileKind::DisplayP3, ProfileKind::AdobeRgb, ProfileKind::ProPhoto, ProfileKind::Gray22})
        for (Container s : {Container::Png, Container::Jpeg, Container::Tiff, Container::Webp}) {
            if (p == ProfileKind::Gray22 && s == Container::Webp) continue;  // WebP has no grey
            for (const Target& t : kTargets)
                if (t.container != s) cases.push_back({p, s, t});  // the same format is a copy
        }
    return cases;
}

const char* extension(Container c)
{
    switch (c) {
    case Container::Png: return "png";
    case Container::Jpeg: return "jpg";
    case Container::Tiff: return "tif";
    default: return "webp";
    }
}

class ProfiledSource : public ConversionFolder, public ::testing::WithParamInterface<Case> {};

TEST_P(ProfiledSource, ShowsTheSourcesColoursInSrgb)
{
    const Case& c = GetParam();
    const Bytes icc = makeProfile(c.profile);
    const Reference reference(icc);
    ASSERT_TRUE(reference.valid());
    const PixelFormat format = c.profile == ProfileKind::Gray22 ? PixelFormat::Gray8 : PixelFormat::Rgb8;
    const auto source = put(std::string("chart.") + extension(c.source), withProfile(c.source, chart(format), icc));

    // The source's own samples as decoded, before any transform: what the reference renders.
    const imaging::DecodedImage decodedSource = decodeFile(source);
    ASSERT_FALSE(decodedSource.frame.colour.icc.empty()) << "the decoder found no profile";
    ASSERT_TRUE(convert(QString::fromLatin1(c.target.text), source));
    const imaging::DecodedImage output =
        decodeFile(dir_ / ("chart_A." + QString::fromLatin1(c.target.text).toLower().toStdString()));
    ASSERT_EQ(output.container, c.target.container);
    EXPECT_TRUE(output.frame.colour.empty()) << "a new encoding carries no colour description";
    if (c.profile == ProfileKind::Gray22) {  // grey stays grey (BMP and GIF: a palette of greys)
        const imaging::Bitmap& b = output.frame.bitmap;
        bool neutral = true;
        for (std::uint32_t y = 0; y < b.height(); ++y)
            for (std::uint32_t x = 0; x < b.width(); ++x) {
                const auto p = testsupport::pixelAt(b, x, y);
                neutral = neutral && p.r == p.g && p.g == p.b;
            }
        EXPECT_TRUE(neutral) << "grey must stay grey";
    }

    const Figures f = compare(output.frame.bitmap, reference, devicePatches(decodedSource.frame.bitmap));
    report(caseName(c), f);
    EXPECT_LE(f.mean, c.target.mean);
    EXPECT_LE(f.worst, c.target.worst);
    // Colours outside sRGB clip as Little CMS clips them.
    if (f.outOfGamut) {
        EXPECT_LE(f.worstClipped, c.target.worst);
    }
}

INSTANTIATE_TEST_SUITE_P(Colour, ProfiledSource, ::testing::ValuesIn(everyCase()),
                         [](const auto& info) { return caseName(info.param); });

// 16 bits stay 16 bits, and are transformed at that depth.
TEST_F(ConversionFolder, SixteenBitProPhotoPngKeepsItsDepth)
{
    const Bytes icc = makeProfile(ProfileKind::ProPhoto);
    const Reference reference(icc);
    const imaging::Bitmap chart16 = chart(PixelFormat::Rgb16);
    const auto source = put("deep.png", withProfile(Container::Png, chart16, icc));
    ASSERT_TRUE(convert("Tiff", source));
    const imaging::DecodedImage output = decodeFile(dir_ / "deep_A.tiff");
    ASSERT_EQ(output.frame.bitmap.format(), PixelFormat::Rgb16);
    const Figures f = compare(output.frame.bitmap, reference, devicePatches(chart16));
    report("ProPhoto_png16_to_Tiff", f);
    EXPECT_LE(f.mean, 0.5);
    EXPECT_LE(f.worst, 1.5);
}

// A source whose profile is sRGB converts exactly as an untagged one; so does one whose
// profile is damaged or not for its kind of samples (a grey profile on RGB samples).
struct SameAsUntagged {
    const char* name;
    Bytes (*profile)();
};
Bytes srgbProfile() { return makeProfile(ProfileKind::Srgb); }
Bytes truncatedProfile()
{
    Bytes p = makeProfile(ProfileKind::DisplayP3);
    p.resize(p.size() / 2);
    return p;
}
Bytes garbledTagTable()
{
    Bytes p = makeProfile(ProfileKind::AdobeRgb);
    for (std::size_t i = 132; i < std::min<std::size_t>(p.size(), 200); ++i) p[i] = std::uint8_t(0xA5 ^ i);
    return p;
}
Bytes hugeTagCount()
{
    Bytes p = makeProfile(ProfileKind::ProPhoto);
    p[128] = p[129] = 0x7F;
    return p;
}
Bytes notAProfile() { return Bytes(600, 0x42); }
Bytes greyProfileOnRgb() { return makeProfile(ProfileKind::Gray22); }

class UntaggedEquivalent : public ConversionFolder,
                           public ::testing::WithParamInterface<std::tuple<SameAsUntagged, Container>> {};

TEST_P(UntaggedEquivalent, ConvertsAsIfThereWereNoProfile)
{
    const auto& [row, container] = GetParam();
    const imaging::Bitmap frame = chart(PixelFormat::Rgb8);
    const auto tagged =
        put(std::string("tagged.") + extension(container), withProfile(container, frame, row.profile()));
    const auto plain = put(std::string("plain.") + extension(container), withProfile(container, frame, {}));
    for (const char* target : {"Bmp", "Gif"}) {
        ASSERT_TRUE(convert(target, tagged)) << target;
        ASSERT_TRUE(convert(target, plain)) << target;
        const std::string ext = QString::fromLatin1(target).toLower().toStdString();
        EXPECT_EQ(testsupport::readFile(dir_ / ("tagged_A." + ext)), testsupport::readFile(dir_ / ("plain_A." + ext)))
            << target;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Colour, UntaggedEquivalent,
    ::testing::Combine(
        ::testing::Values(SameAsUntagged{"Srgb", srgbProfile}, SameAsUntagged{"Truncated", truncatedProfile},
                          SameAsUntagged{"GarbledTags", garbledTagTable}, SameAsUntagged{"HugeTagCount", hugeTagCount},
                          SameAsUntagged{"NotAProfile", notAProfile}, SameAsUntagged{"GreyOnRgb", greyProfileOnRgb}),
        ::testing::Values(Container::Png, Container::Jpeg, Container::Tiff, Container::Webp)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + extension(std::get<1>(info.param));
    });

// PNG's cICP names the colours by code points, and overrides an iCCP profile.
TEST_F(ConversionFolder, PngCodePointsGoBeforeItsProfile)
{
    const imaging::Bitmap frame = chart(PixelFormat::Rgb8);
    const Bytes p3 = makeProfile(ProfileKind::DisplayP3);
    const auto byCicp = put("cicp.png", pngWithCicp(frame, 12, 13, {}));
    const auto byIcc = put("icc.png", withProfile(Container::Png, frame, p3));
    const auto srgbOverP3 = put("srgb.png", pngWithCicp(frame, 1, 13, p3));
    const auto plain = put("plain.png", withProfile(Container::Png, frame, {}));
    for (const auto& source : {byCicp, byIcc, srgbOverP3, plain}) ASSERT_TRUE(convert("Bmp", source));
    const auto cicp = decodeFile(dir_ / "cicp_A.bmp").frame.bitmap.clone().value();
    EXPECT_LE(testsupport::maxDifference(cicp, decodeFile(dir_ / "icc_A.bmp").frame.bitmap), 1u);
    EXPECT_GT(testsupport::maxDifference(cicp, decodeFile(dir_ / "plain_A.bmp").frame.bitmap), 10u);
    EXPECT_EQ(testsupport::readFile(dir_ / "srgb_A.bmp"), testsupport::readFile(dir_ / "plain_A.bmp"));
}

// CMYK through its profile (perceptual tables only) into sRGB; without the profile the
// naive conversion lands far away, which shows the profile was used.
struct CmykRow {
    const char* name;
    Bytes (*make)(const Bytes& icc);
    double mean, worst;
};
Bytes adobeJpeg(const Bytes& icc) { return cmykJpeg(icc, true); }
Bytes plainJpeg(const Bytes& icc) { return cmykJpeg(icc, false); }

class CmykSource : public ConversionFolder, public ::testing::WithParamInterface<CmykRow> {};

TEST_P(CmykSource, GoesThroughItsProfile)
{
    const CmykRow& row = GetParam();
    const Bytes icc = makeProfile(ProfileKind::Cmyk);
    const Reference reference(icc, true);
    ASSERT_TRUE(reference.valid());
    const auto tagged = put("cmyk.src", row.make(icc));
    const auto untagged = put("naive.src", row.make({}));
    ASSERT_TRUE(convert("Png", tagged));
    ASSERT_TRUE(convert("Png", untagged));
    const Figures f = compare(decodeFile(dir_ / "cmyk_A.png").frame.bitmap, reference, cmykPatches());
    const Figures naive = compare(decodeFile(dir_ / "naive_A.png").frame.bitmap, reference, cmykPatches());
    report(std::string("Cmyk_") + row.name + "_to_Png", f);
    EXPECT_LE(f.mean, row.mean);
    EXPECT_LE(f.worst, row.worst);
    EXPECT_GT(naive.mean, 3.0) << "the fixture cannot tell a profile from none";
}

INSTANTIATE_TEST_SUITE_P(Colour, CmykSource,
                         ::testing::Values(CmykRow{"AdobeInvertedJpeg", adobeJpeg, 2.0, 6.0},
                                           CmykRow{"PlainJpeg", plainJpeg, 2.0, 6.0},
                                           CmykRow{"Tiff", cmykTiff, 1.0, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy path keeps the source whole, profile and all.
TEST_F(ConversionFolder, CopyKeepsTheProfile)
{
    const Bytes file = withProfile(Container::Png, chart(PixelFormat::Rgb8), makeProfile(ProfileKind::DisplayP3));
    ASSERT_TRUE(convert("Png", put("p3.png", file)));
    EXPECT_EQ(testsupport::readFile(dir_ / "p3_A.png"), file);
}

}  // namespace
