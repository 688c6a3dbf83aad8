#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <vector>

#include <tiffio.h>

#include "imaging/container.h"
#include "imaging/formats/raw.h"
#include "imaging/imaging.h"
#include "raw_fixture.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::pixelAt;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

using rawfixture::Dng;
using rawfixture::kHeight;
using rawfixture::kWidth;
using rawfixture::makeDng;

TEST(RawDecode, GivesTheFullDemosaicedImageNotThePreview)
{
    TempDir dir;
    const Bytes file = makeDng(dir);
    EXPECT_EQ(sniff(file), Container::Raw);
    auto decoded = decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->container, Container::Raw);
    const Bitmap& b = decoded->frame.bitmap;
    ASSERT_EQ(b.format(), PixelFormat::Rgb16);
    ASSERT_EQ(b.width(), kWidth);
    ASSERT_EQ(b.height(), kHeight);
    EXPECT_EQ(decoded->frame.orientation, 1);
    EXPECT_TRUE(decoded->frame.colour.empty());  // sRGB
    // Inside each half, away from the border and the edge: red on the left, grey on the right.
    const auto left = pixelAt(b, 8, kHeight / 2), right = pixelAt(b, kWidth - 9, kHeight / 2);
    EXPECT_GT(left.r, 2 * left.g);
    EXPECT_GT(left.r, 2 * left.b);
    EXPECT_NEAR(right.r, right.g, right.g / 20 + 256);  // neutral balance: grey stays grey
    EXPECT_NEAR(right.b, right.g, right.g / 20 + 256);
    EXPECT_GT(right.g, 8000);
}

// The samples are sRGB's, curve included (LibRaw's own default is BT.709's curve): two greys
// of 4 : 1 in the scene decode through sRGB's curve to light of 4 : 1, whatever brightness
// LibRaw chose. Through BT.709's curve they came to about 5 : 1.
TEST(RawDecode, SamplesFollowSrgbsCurve)
{
    TempDir dir;
    auto decoded = raw::decode(makeDng(dir, {.darkGrey = 5000}), {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    auto linear = [](std::uint16_t v) {
        const double e = v / 65535.0;
        return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
    };
    const double light = linear(pixelAt(decoded->bitmap, kWidth - 9, kHeight / 2 - 4).g);
    const double dark = linear(pixelAt(decoded->bitmap, kWidth - 9, kHeight - 6).g);
    ASSERT_GT(dark, 0.01);
    EXPECT_NEAR(light / dark, 4.0, 0.12);
}

TEST(RawDecode, TurnsTheImageUprightByItsOrientation)
{
    struct Case {
        std::uint16_t orientation;
        bool redOnTop, redOnLeft, turned;
    };
    for (Case c : {Case{3, false, false, false}, Case{6, true, false, true}, Case{8, false, true, true}}) {
        TempDir dir;
        auto decoded = raw::decode(makeDng(dir, {c.orientation}), {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        const Bitmap& b = decoded->bitmap;
        EXPECT_EQ(decoded->orientation, 1);
        ASSERT_EQ(b.width(), c.turned ? kHeight : kWidth) << c.orientation;
        // The red half lands where the orientation sends the left side.
        const auto first = c.turned ? pixelAt(b, b.width() / 2, 8) : pixelAt(b, 8, b.height() / 2);
        const bool firstIsRed = first.r > 2 * first.g;
        EXPECT_EQ(firstIsRed, c.turned ? c.redOnTop : c.redOnLeft) << c.orientation;
    }
}

TEST(RawDecode, ATiffThatOnlyLooksLikeARawFileIsATiff)
{
    // A camera maker's name and a preview directory, but an ordinary picture behind it.
    TempDir dir;
    const Bytes file = makeDng(dir, {1, false});
    EXPECT_EQ(sniff(file), Container::Raw);
    EXPECT_EQ(raw::decode(file, {}).code(), StatusCode::Unsupported);
    EXPECT_EQ(settle(file), Container::Tiff);
    auto decoded = decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->container, Container::Tiff);
    // The lighter check, which the copy path asks, reaches the same verdict.
    auto checked = check(file, {});
    ASSERT_TRUE(checked.ok()) << checked.status().message;
    EXPECT_EQ(checked.value(), Container::Tiff);
}

// A camera file without its sensor data fails, whatever LibRaw makes of it (black where data
// is missing, or white once its black level is taken off), and a DNG never falls back to the
// preview its first directory holds.
TEST(RawDecode, MissingSensorDataFails)
{
    TempDir dir;
    const Bytes whole = makeDng(dir);
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"sensor data ends half way", makeDng(dir, {.sensor = Dng::Sensor::Half})},
        {"sensor data stripped out", makeDng(dir, {.sensor = Dng::Sensor::Stripped})},
        {"cut inside the sensor data", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settle(c.file), Container::Raw);
        const auto frame = raw::decode(c.file, {});
        EXPECT_FALSE(frame.ok()) << frame->bitmap.width() << " x " << frame->bitmap.height();
        const auto decoded = decode(c.file, {});
        EXPECT_FALSE(decoded.ok()) << toString(decoded->container) << ", " << decoded->frame.bitmap.width() << " x "
                                   << decoded->frame.bitmap.height();
        EXPECT_FALSE(check(c.file, {}).ok());
    }
    // What the table holds is a camera file LibRaw reads when whole.
    EXPECT_TRUE(raw::decode(whole, {}).ok());
}

TEST(RawDecode, DamagedAndOversizedFilesFailCleanly)
{
    TempDir dir;
    const Bytes file = makeDng(dir);
    DecodeLimits limits;
    limits.maxPixels = kWidth * kHeight - 1;
    EXPECT_EQ(raw::decode(file, limits).code(), StatusCode::TooLarge);
    // Cut inside the raw data, and inside the directories: LibRaw would fill what is missing
    // of the data with black, and the decode fails instead.
    for (std::size_t cut : {file.size() - 100, file.size() / 2, std::size_t(300), std::size_t(20)}) {
        const Bytes part(file.begin(), file.begin() + std::ptrdiff_t(cut));
        EXPECT_FALSE(raw::decode(part, {}).ok()) << cut;
    }
}

TEST(RawSniff, RecognisesRawSignaturesAndLeavesPlainTiffsAlone)
{
    struct Case {
        std::string bytes;
        Container expected;
    };
    const Case cases[] = {
        {std::string("FUJIFILMCCD-RAW 0201", 20), Container::Raw},
        {std::string("IIRO\x08\0\0\0", 8), Container::Raw},
        {std::string("IIU\0\x08\0\0\0", 8), Container::Raw},
        {std::string("\0\0\0\x18"
                     "ftypcrx \0\0\0\x01"
                     "crx isom",
                     24),
         Container::Raw},
        {std::string("II*\0\x10\0\0\0CR\x02\0\0\0\0\0", 16), Container::Raw},   // CR2
        {std::string("II*\0\x08\0\0\0\0\0\0\0\0\0\0\0", 16), Container::Tiff},  // no entries
        // BigTIFF: 8-byte offsets and 20-byte entries, here DNGVersion; "CR" after its header
        // is part of the directory's offset, not a CR2's mark.
        {std::string("II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0"
                     "\x01\0\0\0\0\0\0\0"
                     "\x12\xc6\x01\0\x04\0\0\0\0\0\0\0\x01\x04\0\0\0\0\0\0",
                     44),
         Container::Raw},
        {std::string("II+\0\x08\0\0\0CR\0\0\0\0\0\0", 16), Container::Tiff},
    };
    for (const Case& c : cases) {
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(sniff(bytes), c.expected) << c.bytes.substr(0, 8);
    }
}

}  // namespace
