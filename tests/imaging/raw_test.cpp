#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <vector>

#include <tiffio.h>

#include "imaging/container.h"
#include "imaging/formats/raw.h"
#include "imaging/imaging.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::pixelAt;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

constexpr std::uint32_t kWidth = 64, kHeight = 48;

struct Dng {
    std::uint16_t orientation = 1;
    bool raw = true;             // false: no DNGVersion, and an ordinary RGB picture in the SubIFD
    std::uint16_t darkGrey = 0;  // not 0: the right half's bottom quarter in this darker grey
};

// A camera raw file as a camera would write it, made with libtiff: the first directory an
// 8×8 RGB preview, the raw data in a SubIFD (16-bit RGGB Bayer mosaic, sRGB primaries as the
// camera's colour matrix, neutral white balance). The scene: red on the left half, grey on
// the right, so that the preview, the demosaicing and the orientation can each be told apart.
Bytes makeDng(const TempDir& dir, const Dng& d = {})
{
    const auto path = dir / "camera.dng";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    // The preview: 8×8, all blue.
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    TIFFSetField(tif, TIFFTAG_MAKE, "Canon");
    TIFFSetField(tif, TIFFTAG_MODEL, "Test Camera");
    TIFFSetField(tif, TIFFTAG_ORIENTATION, d.orientation);
    if (d.raw) {
        static const std::uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
        TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Test Camera");
        static const float matrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                                        0.0415f, 0.0557f,  -0.2040f, 1.0570f};
        TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
        static const float neutral[3] = {1, 1, 1};
        TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
        TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
    }
    toff_t subifd = 0;
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &subifd);
    std::vector<std::uint8_t> preview(8 * 8 * 3);
    for (std::size_t i = 0; i < preview.size(); i += 3) preview[i + 2] = 255;
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, preview.data(), tmsize_t(preview.size())), tmsize_t(preview.size()));
    EXPECT_TRUE(TIFFWriteDirectory(tif));

    if (!d.raw) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
        std::vector<std::uint8_t> picture(std::size_t(kWidth) * kHeight * 3, 128);
        EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, picture.data(), tmsize_t(picture.size())), tmsize_t(picture.size()));
        EXPECT_TRUE(TIFFWriteDirectory(tif));
        TIFFClose(tif);
        return readFile(path);
    }

    // The raw data.
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
    static const std::uint16_t repeat[2] = {2, 2};
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
    static const std::uint8_t pattern[4] = {0, 1, 1, 2};  // R G / G B
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
    std::vector<std::uint16_t> mosaic(std::size_t(kWidth) * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const bool red = (y % 2 == 0) && (x % 2 == 0), left = x < kWidth / 2;
            const bool dark = !left && d.darkGrey && y >= kHeight * 3 / 4;
            mosaic[y * kWidth + x] = std::uint16_t(left ? (red ? 40000 : 4000) : dark ? d.darkGrey : 20000);
        }
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, mosaic.data(), tmsize_t(mosaic.size() * 2)), tmsize_t(mosaic.size() * 2));
    EXPECT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);
    return readFile(path);
}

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
    auto decoded = decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->container, Container::Tiff);
}

TEST(RawDecode, DamagedAndOversizedFilesFailCleanly)
{
    TempDir dir;
    const Bytes file = makeDng(dir);
    DecodeLimits limits;
    limits.maxPixels = kWidth * kHeight - 1;
    EXPECT_EQ(raw::decode(file, limits).code(), StatusCode::TooLarge);
    // Cut inside the raw data, and inside the directories.
    for (std::size_t cut : {file.size() - 100, file.size() / 2, std::size_t(300), std::size_t(20)}) {
        const Bytes part(file.begin(), file.begin() + std::ptrdiff_t(cut));
        auto decoded = raw::decode(part, {});
        // LibRaw fills what is missing of the data with black; it must never give more than the
        // frame or crash the program.
        if (decoded.ok()) {
            EXPECT_EQ(decoded->bitmap.width() * decoded->bitmap.height(), kWidth * kHeight) << cut;
        }
    }
    EXPECT_FALSE(raw::decode(Bytes(file.begin(), file.begin() + 20), {}).ok());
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
    };
    for (const Case& c : cases) {
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(sniff(bytes), c.expected) << c.bytes.substr(0, 8);
    }
}

}  // namespace
