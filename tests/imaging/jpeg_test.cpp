// The JPEG module: decoding the variants files come in, refusing damaged or hostile ones,
// reading the EXIF orientation, and the fixed-option encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imaging/formats/jpeg.h"
#include "support/fixtures.h"
#include "support/jpeg_writer.h"

using namespace imaging;
using testsupport::maxDifference;

namespace {

using Make = testsupport::JpegSettings;
using testsupport::writeJpeg;

// A smooth frame: JPEG keeps it within a few levels, yet any swapped channel, mirrored row or
// misplaced column shows as a large difference.
Bitmap smoothFrame(unsigned w, unsigned h, PixelFormat format)
{
    Bitmap b = Bitmap::create(w, h, format).value();
    const unsigned dx = std::max(w - 1, 1u), dy = std::max(h - 1, 1u);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const std::uint8_t rgb[3] = {std::uint8_t(30 + 190 * x / dx), std::uint8_t(60 + 150 * y / dy),
                                         std::uint8_t(220 - 180 * (x + y) / (dx + dy))};
            if (format == PixelFormat::Gray8)
                b.row(y)[x] = rgb[0] / 2 + rgb[1] / 2;
            else
                std::memcpy(b.row(y) + x * 3, rgb, 3);
        }
    return b;
}

Bytes pixelsOf(const Bitmap& b) { return Bytes(b.data(), b.data() + b.byteSize()); }

Bytes jpegOf(const Bitmap& b, const Make& m = {})
{
    return writeJpeg(pixelsOf(b).data(), b.width(), b.height(),
                     b.format() == PixelFormat::Gray8 ? JCS_GRAYSCALE : JCS_RGB, m);
}

// Offset of the first segment with this marker before the scan data, or 0.
std::size_t findSegment(const Bytes& f, std::uint8_t marker)
{
    for (std::size_t i = 2; i + 4 <= f.size() && f[i] == 0xFF;) {
        if (f[i + 1] == marker) return i;
        if (f[i + 1] == 0xDA) break;
        i += 2 + (std::size_t(f[i + 2]) << 8 | f[i + 3]);
    }
    return 0;
}

std::size_t findFrameHeader(const Bytes& f)
{
    for (std::uint8_t sof : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
        if (std::size_t at = findSegment(f, sof)) return at;
    return 0;
}

// ---- Decoding the variants ----

struct VariantRow {
    std::string name;
    PixelFormat source;
    Make make;
    unsigned tolerance;
};

TEST(JpegDecode, ColourSpacesProgressionAndSubsamplingDecodeCloseToTheSource)
{
    std::vector<VariantRow> rows;
    for (bool progressive : {false, true}) {
        const std::string p = progressive ? " progressive" : " baseline";
        rows.push_back({"grey" + p, PixelFormat::Gray8, {.stored = JCS_GRAYSCALE, .progressive = progressive}, 3});
        rows.push_back({"rgb" + p, PixelFormat::Rgb8, {.stored = JCS_RGB, .progressive = progressive}, 3});
        for (auto [h, v] : {std::pair{1, 1}, {2, 1}, {2, 2}})
            rows.push_back({"ycc " + std::to_string(h) + "x" + std::to_string(v) + p,
                            PixelFormat::Rgb8,
                            {.progressive = progressive, .hSamp = h, .vSamp = v},
                            8});
    }
    rows.push_back({"arithmetic coding", PixelFormat::Rgb8, {.hSamp = 2, .vSamp = 2, .arithmetic = true}, 8});
    rows.push_back({"restart markers", PixelFormat::Rgb8, {.hSamp = 2, .vSamp = 2, .restartRows = 1}, 8});

    for (const VariantRow& r : rows) {
        SCOPED_TRACE(r.name);
        const Bitmap source = smoothFrame(45, 29, r.source);  // partial MCUs on both edges
        auto decoded = jpeg::decode(jpegOf(source, r.make), {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->bitmap.format(), r.source);
        EXPECT_EQ(decoded->orientation, 1);
        EXPECT_LE(maxDifference(decoded->bitmap, source), r.tolerance);
    }
}

struct CmykRow {
    const char* name;
    J_COLOR_SPACE stored;
    bool adobe;          // Adobe files hold the inks inverted
    unsigned tolerance;  // YCCK loses a little more through its colour transform
};

TEST(JpegDecode, CmykAndYcckBecomeRgbWithTheAdobeInversion)
{
    const unsigned w = 24, h = 16;
    Bytes inks(w * h * 4);
    Bitmap expected = Bitmap::create(w, h, PixelFormat::Rgb8).value();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            std::uint8_t* k = &inks[(y * w + x) * 4];
            k[0] = std::uint8_t(10 * x);
            k[1] = std::uint8_t(15 * y);
            k[2] = std::uint8_t(200 - 5 * x);
            k[3] = std::uint8_t(8 * y);
            for (int c = 0; c < 3; ++c) expected.row(y)[x * 3 + c] = std::uint8_t((255 - k[c]) * (255 - k[3]) / 255);
        }
    Bytes invertedInks = inks;
    for (auto& v : invertedInks) v = std::uint8_t(255 - v);

    for (const CmykRow& r : {CmykRow{"plain cmyk", JCS_CMYK, false, 4}, CmykRow{"adobe cmyk", JCS_CMYK, true, 4},
                             CmykRow{"adobe ycck", JCS_YCCK, true, 10}}) {
        SCOPED_TRACE(r.name);
        const Bytes file = writeJpeg((r.adobe ? invertedInks : inks).data(), w, h, JCS_CMYK,
                                     {.stored = r.stored, .quality = 100, .adobe = r.adobe});
        auto decoded = jpeg::decode(file, {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->bitmap.format(), PixelFormat::Rgb8);
        EXPECT_LE(maxDifference(decoded->bitmap, expected), r.tolerance);
    }
}

// ---- EXIF orientation ----

// "Exif\0\0" and a TIFF block whose IFD0 holds one orientation entry.
Bytes exifBlock(bool little, std::uint16_t orientation)
{
    auto u16 = [little](std::uint16_t v) {
        return little ? Bytes{std::uint8_t(v), std::uint8_t(v >> 8)} : Bytes{std::uint8_t(v >> 8), std::uint8_t(v)};
    };
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, std::uint8_t(little ? 'I' : 'M'), std::uint8_t(little ? 'I' : 'M')};
    for (const Bytes& part : {u16(42), u16(little ? 8 : 0), u16(little ? 0 : 8), u16(1), u16(0x0112), u16(3),
                              u16(little ? 1 : 0), u16(little ? 0 : 1), u16(orientation), u16(0), u16(0), u16(0)})
        b.insert(b.end(), part.begin(), part.end());
    return b;
}

TEST(JpegDecode, ReadsTheExifOrientation)
{
    const Bitmap source = smoothFrame(16, 8, PixelFormat::Rgb8);
    const std::string xmpText = "http://ns.adobe.com/xap/1.0/";
    const Bytes xmp(xmpText.begin(), xmpText.end() + 1);
    struct Row {
        std::string name;
        std::vector<Bytes> app1;
        int expected;
    };
    std::vector<Row> rows;
    for (bool little : {true, false})
        for (std::uint16_t v = 1; v <= 8; ++v)
            rows.push_back({(little ? "II " : "MM ") + std::to_string(v), {exifBlock(little, v)}, v});
    rows.push_back({"after an xmp block", {xmp, exifBlock(false, 6)}, 6});
    rows.push_back({"out of range value", {exifBlock(true, 12)}, 1});
    Bytes cut = exifBlock(true, 6);
    cut.resize(cut.size() - 10);
    rows.push_back({"cut exif block", {cut}, 1});
    rows.push_back({"no exif", {}, 1});

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto decoded = jpeg::decode(jpegOf(source, {.app1 = r.app1}), {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->orientation, r.expected);
        EXPECT_EQ(decoded->bitmap.width(), 16u);  // reported, not applied
    }
}

// ---- Refusing damaged and hostile files ----

// One AC coefficient a scan with successive approximation down to the last bit: a legal
// grey progressive file of 2 + 63 × 9 scans.
std::vector<jpeg_scan_info> manyScans()
{
    std::vector<jpeg_scan_info> s;
    s.push_back({1, {0}, 0, 0, 0, 1});
    s.push_back({1, {0}, 0, 0, 1, 0});
    for (int k = 1; k < 64; ++k) {
        s.push_back({1, {0}, k, k, 0, 8});
        for (int al = 7; al >= 0; --al) s.push_back({1, {0}, k, k, al + 1, al});
    }
    return s;
}

struct FailRow {
    std::string name;
    Bytes bytes;
    StatusCode expected;
    DecodeLimits limits = {};
    std::string mentions = {};  // a word the message must hold, where several checks could fail
};

TEST(JpegDecode, DamagedOrHostileFilesFailWithAStatus)
{
    const Bitmap colour = smoothFrame(64, 48, PixelFormat::Rgb8);
    const Bytes baseline = jpegOf(colour);
    const Bytes progressive = jpegOf(colour, {.progressive = true});
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); };

    std::vector<FailRow> rows;
    rows.push_back({"empty", {}, StatusCode::Corrupt});
    rows.push_back({"png signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, StatusCode::Corrupt});
    rows.push_back({"soi then noise", {0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78, 0x9A}, StatusCode::Corrupt});
    rows.push_back({"cut inside the headers", cut(baseline, 120), StatusCode::Corrupt});
    rows.push_back({"baseline cut in the scan", cut(baseline, baseline.size() * 6 / 10), StatusCode::Corrupt});
    rows.push_back({"baseline without its last bytes", cut(baseline, baseline.size() - 40), StatusCode::Corrupt});
    rows.push_back({"progressive cut", cut(progressive, progressive.size() * 6 / 10), StatusCode::Corrupt});

    Bytes huge = baseline;  // the frame header claims 60000 × 60000
    const std::size_t sof = findFrameHeader(huge);
    ASSERT_NE(sof, 0u);
    huge[sof + 5] = huge[sof + 7] = 0xEA;
    huge[sof + 6] = huge[sof + 8] = 0x60;
    rows.push_back({"header over the pixel limit", huge, StatusCode::TooLarge});

    Bytes twelveBit = baseline;
    twelveBit[sof + 4] = 12;
    rows.push_back({"12-bit samples", twelveBit, StatusCode::Unsupported});

    DecodeLimits fewPixels;
    fewPixels.maxPixels = 64 * 48 - 1;
    rows.push_back({"frame over a caller's limit", baseline, StatusCode::TooLarge, fewPixels});

    // The frame fits but the progressive coefficient buffer (twice its size at 4:4:4) does not.
    DecodeLimits fewBytes;
    fewBytes.maxBytes = 64 * 48 * 3;
    rows.push_back({"coefficients over the byte limit", jpegOf(colour, {.progressive = true, .hSamp = 1, .vSamp = 1}),
                    StatusCode::TooLarge, fewBytes, "coefficient"});
    rows.push_back({"baseline within the same byte limit", {}, StatusCode::Ok, fewBytes});
    rows.back().bytes = jpegOf(colour, {.hSamp = 1, .vSamp = 1});

    const auto script = manyScans();
    rows.push_back({"too many scans",
                    jpegOf(smoothFrame(16, 16, PixelFormat::Gray8),
                           {.stored = JCS_GRAYSCALE, .script = script.data(), .scans = int(script.size())}),
                    StatusCode::Unsupported,
                    {},
                    "scans"});

    for (const FailRow& r : rows) {
        SCOPED_TRACE(r.name);
        auto decoded = jpeg::decode(r.bytes, r.limits);
        EXPECT_EQ(decoded.code(), r.expected) << decoded.status().message;
        if (!decoded.ok()) {
            EXPECT_FALSE(decoded.status().message.empty());
            EXPECT_NE(decoded.status().message.find(r.mentions), std::string::npos) << decoded.status().message;
        }
        EXPECT_EQ(decoded.ok(), r.expected == StatusCode::Ok);
    }
}

TEST(JpegDecode, EveryTruncationFailsCleanly)
{
    const Bytes file = jpegOf(smoothFrame(20, 12, PixelFormat::Rgb8), {.progressive = true});
    for (std::size_t n = 0; n + 2 < file.size(); ++n) {  // all but the end-of-image marker
        SCOPED_TRACE(n);
        auto decoded = jpeg::decode(Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)), {});
        EXPECT_FALSE(decoded.ok());
    }
}

// ---- Encoding ----

struct Written {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    Written(const Bytes& file)
    {
        info.err = jpeg_std_error(&err);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, file.data(), file.size());
        jpeg_read_header(&info, TRUE);
    }
    ~Written() { jpeg_destroy_decompress(&info); }
};

TEST(JpegEncode, RoundTripsWithFixedOptionsAndNoMetadata)
{
    struct Row {
        PixelFormat format;
        unsigned w, h;
    };
    for (const Row& r : {Row{PixelFormat::Rgb8, 61, 37}, Row{PixelFormat::Gray8, 61, 37}, Row{PixelFormat::Rgb8, 1, 1},
                         Row{PixelFormat::Gray8, 9, 2}}) {
        SCOPED_TRACE(std::string(toString(r.format)) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        const Bitmap source = smoothFrame(r.w, r.h, r.format);
        auto encoded = jpeg::encode(source);
        ASSERT_TRUE(encoded.ok()) << encoded.status().message;
        const Bytes& file = encoded.value();

        for (std::uint8_t marker : {0xE1, 0xE2, 0xFE}) EXPECT_EQ(findSegment(file, marker), 0u) << int(marker);
        EXPECT_NE(findSegment(file, 0xE0), 0u);  // JFIF
        EXPECT_NE(findSegment(file, 0xC0), 0u);  // baseline

        Written w(file);
        const bool gray = r.format == PixelFormat::Gray8;
        EXPECT_EQ(w.info.jpeg_color_space, gray ? JCS_GRAYSCALE : JCS_YCbCr);
        EXPECT_EQ(w.info.num_components, gray ? 1 : 3);
        EXPECT_EQ(w.info.comp_info[0].h_samp_factor, gray ? 1 : 2);
        EXPECT_EQ(w.info.comp_info[0].v_samp_factor, gray ? 1 : 2);
        // Quality 90 scales the standard luminance table to 3 for its first entry.
        ASSERT_NE(w.info.quant_tbl_ptrs[0], nullptr);
        EXPECT_EQ(w.info.quant_tbl_ptrs[0]->quantval[0], 3);

        auto decoded = jpeg::decode(file, {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->bitmap.format(), r.format);
        EXPECT_LE(maxDifference(decoded->bitmap, source), 8u);
    }
}

TEST(JpegEncode, RefusesLayoutsItDoesNotTake)
{
    EXPECT_TRUE(jpeg::acceptedFormats().contains(PixelFormat::Gray8));
    EXPECT_TRUE(jpeg::acceptedFormats().contains(PixelFormat::Rgb8));
    for (PixelFormat f : {PixelFormat::Rgba8, PixelFormat::Gray16, PixelFormat::Indexed8, PixelFormat::Rgb16}) {
        SCOPED_TRACE(toString(f));
        EXPECT_FALSE(jpeg::acceptedFormats().contains(f));
        EXPECT_FALSE(jpeg::encode(testsupport::makePattern(4, 4, f)).ok());
    }
    EXPECT_EQ(jpeg::encode(Bitmap{}).code(), StatusCode::EncodeFailed);
}

}  // namespace
