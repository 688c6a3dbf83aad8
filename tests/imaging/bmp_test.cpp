#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "imaging/formats/bmp.h"
#include "support/fail_cases.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::pixelAt;

namespace {

using testsupport::expectEachFails;

using testsupport::put16;
using testsupport::put32;
std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6 };

// What a tiny BMP writer needs to produce any header kind. Masks go inside V2+ headers and
// after a 40-byte header (bit fields only).
struct Dib {
    std::uint32_t headerSize = 40;
    std::int32_t width = 1, height = 1;  // negative height: top-down
    std::uint16_t bits = 24;
    std::uint32_t compression = kRgb;
    std::uint32_t colorsUsed = 0;
    std::array<std::uint32_t, 4> masks{};
    std::vector<Rgba> palette;
    Bytes pixels;
};

Bytes dibBytes(const Dib& d)
{
    const bool core = d.headerSize == 12;
    Bytes b(d.headerSize, 0);
    put32(b, 0, d.headerSize);
    if (core) {
        put16(b, 4, std::uint32_t(d.width));
        put16(b, 6, std::uint32_t(d.height));
        put16(b, 8, 1);
        put16(b, 10, d.bits);
    } else {
        put32(b, 4, std::uint32_t(d.width));
        put32(b, 8, std::uint32_t(d.height));
        put16(b, 12, 1);
        put16(b, 14, d.bits);
        if (d.headerSize >= 20) put32(b, 16, d.compression);
        if (d.headerSize >= 36) put32(b, 32, d.colorsUsed);
    }
    const bool windows = d.headerSize == 40 || (d.headerSize >= 52 && d.headerSize != 64);
    if (windows && d.headerSize >= 52) {
        for (int i = 0; i < (d.headerSize >= 56 ? 4 : 3); ++i) put32(b, 40 + 4 * i, d.masks[i]);
    } else if (d.compression == kBitfields || d.compression == kAlphaBitfields) {
        for (int i = 0; i < (d.compression == kBitfields ? 3 : 4); ++i) {
            b.resize(b.size() + 4);
            put32(b, b.size() - 4, d.masks[i]);
        }
    }
    for (const Rgba& c : d.palette) {
        b.insert(b.end(), {c.b, c.g, c.r});
        if (!core) b.push_back(0);
    }
    b.insert(b.end(), d.pixels.begin(), d.pixels.end());
    return b;
}

Bytes bmpBytes(const Dib& d)
{
    const Bytes dib = dibBytes(d);
    Bytes b(14, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, std::uint32_t(14 + dib.size()));
    put32(b, 10, std::uint32_t(14 + dib.size() - d.pixels.size()));
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

// Rows of packed samples, padded to 4 bytes, in file order (bottom-up unless top-down).
struct RowPacker {
    unsigned bits;
    std::uint32_t width;
    std::vector<Bytes> rows;
    Bytes current;
    unsigned bitPos = 0;
    void add(std::uint32_t value)
    {
        if (bits < 8) {
            if (bitPos % 8 == 0) current.push_back(0);
            current.back() |= std::uint8_t(value << (8 - bits - bitPos % 8));
            bitPos += bits;
        } else {
            for (unsigned i = 0; i < bits / 8; ++i) current.push_back(std::uint8_t(value >> (8 * i)));
        }
    }
    void endRow()
    {
        current.resize((current.size() + 3) / 4 * 4, 0);
        rows.push_back(std::move(current));
        current.clear();
        bitPos = 0;
    }
    Bytes bytes(bool topDown) const
    {
        Bytes out;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Bytes& r = rows[topDown ? i : rows.size() - 1 - i];
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
};

struct Case {
    const char* name;
    std::uint32_t headerSize;
    std::uint16_t bits;
    std::uint32_t compression;
    std::array<std::uint32_t, 4> masks;  // written to the file; BI_RGB must ignore them
    bool topDown;
    PixelFormat expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case builds a 13 × 3 image (odd width: partial bytes and row padding) from a pattern,
// then checks every decoded pixel against the pattern's colours.
class HeaderDepthTable : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderDepthTable, DecodesEveryPixel)
{
    const Case& c = GetParam();
    const std::uint32_t w = 13, h = 3;
    Dib d;
    d.headerSize = c.headerSize;
    d.width = w;
    d.height = c.topDown ? -std::int32_t(h) : std::int32_t(h);
    d.bits = c.bits;
    d.compression = c.compression;
    d.masks = c.masks;

    // Pixels in 8-bit RGBA as the decoder must give them, rows top first.
    std::vector<Rgba> expect(w * h);
    RowPacker pack{c.bits, w, {}, {}};
    if (c.bits <= 8) {
        // 8 bits get a palette shorter than 256: through colorsUsed, or in OS/2 headers
        // (which have no such field) through the pixel offset.
        const unsigned n = c.bits == 8 ? 20 : 1u << c.bits;
        if (c.bits == 8 && c.headerSize != 12) d.colorsUsed = n;
        for (unsigned i = 0; i < n; ++i)
            d.palette.push_back(
                Rgba{std::uint8_t(i * 12 + 5), std::uint8_t(250 - i * 9), std::uint8_t(i * 31 % 256), 255});
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const unsigned i = (x * 3 + y * 5) % n;
                pack.add(i);
                expect[y * w + x] = d.palette[i];
            }
            pack.endRow();
        }
    } else if (c.bits == 24) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgba px{std::uint8_t(x * 19 + y), std::uint8_t(200 - x * 7 * y), std::uint8_t(x * y * 13 + 40),
                              255};
                pack.add(std::uint32_t(px.b) | std::uint32_t(px.g) << 8 | std::uint32_t(px.r) << 16);
                expect[y * w + x] = px;
            }
            pack.endRow();
        }
    } else {
        std::array<std::uint32_t, 4> masks = c.masks;
        if (c.compression == kRgb)
            masks = c.bits == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                 : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint32_t px = 0;
                std::uint8_t out[4] = {0, 0, 0, 255};
                for (int ch = 0; ch < 4; ++ch) {
                    if (!masks[ch]) continue;
                    const int shift = std::countr_zero(masks[ch]);
                    const std::uint32_t max = masks[ch] >> shift;
                    const std::uint32_t raw = (x * 7 + y * 3 + ch * 5 + 1) % (max + 1);
                    px |= raw << shift;
                    out[ch] = std::uint8_t(std::lround(raw * 255.0 / max));
                }
                // BI_RGB 32-bit: the spare byte is not alpha, whatever it holds.
                if (c.compression == kRgb && c.bits == 32) px |= 0x5A000000;
                pack.add(px);
                expect[y * w + x] = Rgba{out[0], out[1], out[2], out[3]};
            }
            pack.endRow();
        }
    }
    d.pixels = pack.bytes(c.topDown);

    auto frame = bmp::decode(bmpBytes(d), {});
    ASSERT_TRUE(frame) << frame.status().message;
    const Bitmap& f = frame->bitmap;
    ASSERT_EQ(f.width(), w);
    ASSERT_EQ(f.height(), h);
    EXPECT_EQ(f.format(), c.expected);
    EXPECT_EQ(frame->orientation, 1);
    for (const Rgba& e : f.palette) EXPECT_EQ(e.a, 255);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgba e = expect[y * w + x];
            ASSERT_EQ(pixelAt(f, x, y), (testsupport::Rgba16{std::uint16_t(e.r * 257), std::uint16_t(e.g * 257),
                                                             std::uint16_t(e.b * 257), std::uint16_t(e.a * 257)}))
                << "at " << x << "," << y;
        }
}

constexpr std::array<std::uint32_t, 4> kNone{}, k565{0xF800, 0x07E0, 0x001F, 0},
    kArgb{0xFF0000, 0xFF00, 0xFF, 0xFF000000};

INSTANTIATE_TEST_SUITE_P(
    Bmp, HeaderDepthTable,
    ::testing::Values(
        Case{"core_1", 12, 1, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"core_4", 12, 4, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"core_8", 12, 8, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"core_24", 12, 24, kRgb, kNone, false, PixelFormat::Rgb8},
        Case{"os2v2_16byte_8", 16, 8, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"os2v2_64byte_4", 64, 4, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"os2v2_64byte_24", 64, 24, kRgb, kNone, false, PixelFormat::Rgb8},
        Case{"info_1", 40, 1, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"info_2", 40, 2, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"info_4", 40, 4, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"info_8_short_palette", 40, 8, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"info_16_555", 40, 16, kRgb, kNone, false, PixelFormat::Rgb8},
        Case{"info_24", 40, 24, kRgb, kNone, false, PixelFormat::Rgb8},
        Case{"info_32_spare_byte", 40, 32, kRgb, kNone, false, PixelFormat::Rgb8},
        Case{"info_16_565", 40, 16, kBitfields, k565, false, PixelFormat::Rgb8},
        Case{"info_32_10bit_fields", 40, 32, kBitfields, {0x3FF00000, 0xFFC00, 0x3FF, 0}, false, PixelFormat::Rgb8},
        Case{
            "info_16_4444_alpha", 40, 16, kAlphaBitfields, {0x0F00, 0x00F0, 0x000F, 0xF000}, false, PixelFormat::Rgba8},
        Case{"info_32_alpha_odd_order",
             40,
             32,
             kAlphaBitfields,
             {0xFF00, 0xFF0000, 0xFF000000, 0xFF},
             false,
             PixelFormat::Rgba8},
        Case{"v2_16_565", 52, 16, kBitfields, k565, false, PixelFormat::Rgb8},
        Case{"v3_32_alpha", 56, 32, kBitfields, kArgb, false, PixelFormat::Rgba8},
        Case{"v3_16_1bit_alpha", 56, 16, kBitfields, {0x7C00, 0x03E0, 0x001F, 0x8000}, false, PixelFormat::Rgba8},
        Case{"v4_8", 108, 8, kRgb, kNone, false, PixelFormat::Indexed8},
        Case{"v4_32_wide_fields", 108, 32, kBitfields, {0x7FF00000, 0xFFC00, 0x3FE, 0x1}, false, PixelFormat::Rgba8},
        Case{"v5_32_alpha", 124, 32, kBitfields, kArgb, false, PixelFormat::Rgba8},
        Case{"v5_32_rgb_ignores_masks", 124, 32, kRgb, kArgb, false, PixelFormat::Rgb8},
        Case{"info_8_top_down", 40, 8, kRgb, kNone, true, PixelFormat::Indexed8},
        Case{"info_24_top_down", 40, 24, kRgb, kNone, true, PixelFormat::Rgb8},
        Case{"v5_32_alpha_top_down", 124, 32, kBitfields, kArgb, true, PixelFormat::Rgba8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BmpDecode, IndexPastShortPaletteIsBlack)
{
    Dib d;
    d.width = 4;
    d.bits = 8;
    d.colorsUsed = 3;
    d.palette = {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}};
    d.pixels = {0, 2, 3, 255};
    auto frame = bmp::decode(bmpBytes(d), {});
    ASSERT_TRUE(frame) << frame.status().message;
    const Bitmap& f = frame->bitmap;
    ASSERT_GE(f.palette.size(), 256u);  // every index in the frame has an entry
    EXPECT_EQ(pixelAt(f, 1, 0), (testsupport::Rgba16{70 * 257, 80 * 257, 90 * 257, 65535}));
    EXPECT_EQ(pixelAt(f, 2, 0), (testsupport::Rgba16{0, 0, 0, 65535}));
    EXPECT_EQ(pixelAt(f, 3, 0), (testsupport::Rgba16{0, 0, 0, 65535}));
}

TEST(BmpDecode, AllZeroAlphaIsShownOpaque)
{
    Dib d;
    d.headerSize = 124;
    d.width = 2;
    d.bits = 32;
    d.compression = kBitfields;
    d.masks = kArgb;
    d.pixels = {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0};
    auto frame = bmp::decode(bmpBytes(d), {});
    ASSERT_TRUE(frame) << frame.status().message;
    ASSERT_EQ(frame->bitmap.format(), PixelFormat::Rgba8);
    EXPECT_EQ(pixelAt(frame->bitmap, 0, 0), (testsupport::Rgba16{0x10 * 257, 0x20 * 257, 0x30 * 257, 65535}));
    EXPECT_EQ(pixelAt(frame->bitmap, 1, 0), (testsupport::Rgba16{0x40 * 257, 0x50 * 257, 0x60 * 257, 65535}));

    // One pixel with alpha makes the channel real, zeros included.
    d.pixels[7] = 0x80;
    frame = bmp::decode(bmpBytes(d), {});
    ASSERT_TRUE(frame);
    EXPECT_EQ(pixelAt(frame->bitmap, 0, 0).a, 0);
    EXPECT_EQ(pixelAt(frame->bitmap, 1, 0).a, 0x80 * 257);
}

TEST(BmpDecode, BitmapArrayGivesItsFirstBitmap)
{
    Dib d;
    d.width = 2;
    d.height = 2;
    d.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    const Bytes plain = bmpBytes(d);
    // The array header, then the bitmap, whose pixel offset counts from the array's start.
    Bytes array = {'B', 'A', 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    array.insert(array.end(), plain.begin(), plain.end());
    put32(array, 14 + 10, get32(plain, 10) + 14);

    auto fromArray = bmp::decode(array, {});
    auto fromPlain = bmp::decode(plain, {});
    ASSERT_TRUE(fromArray) << fromArray.status().message;
    ASSERT_TRUE(fromPlain);
    EXPECT_EQ(testsupport::maxDifference(fromArray->bitmap, fromPlain->bitmap), 0u);
    EXPECT_EQ(pixelAt(fromArray->bitmap, 0, 0), (testsupport::Rgba16{9 * 257, 8 * 257, 7 * 257, 65535}));

    array[15] = 'I';  // "BI" is no bitmap we read
    EXPECT_EQ(bmp::decode(array, {}).code(), StatusCode::Unsupported);
}

struct RleCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t width, height;
    Bytes stream;
    std::vector<std::uint8_t> indices;  // top row first
};

// Each stream skips pixels with a delta and ends early; the skipped ones keep index 0.
TEST(BmpDecode, RleStreams)
{
    const RleCase cases[] = {
        {"rle8",
         kRle8,
         6,
         3,
         {3, 5, 0, 3, 7, 8, 9, 0, 0, 0,  // row 0: run, absolute run with its pad byte, end of line
          1, 2, 0, 2, 3, 1,              // row 1: one pixel, then three right and one up
          2, 4, 0, 1},                   // row 2 from x 4: a run, then end of bitmap
         {0, 0, 0, 0, 4, 4,              //
          2, 0, 0, 0, 0, 0,              //
          5, 5, 5, 7, 8, 9}},
        {"rle4",
         kRle4,
         7,
         3,
         {4, 0x12, 0, 3, 0x34, 0x50, 0,    0,              // row 0: alternating run, odd absolute run
          0, 2,    2, 0, 0,    5,    0x6E, 0x6E, 0x60, 0,  // row 1: skip two, five absolute with a pad byte
          0, 1},                                           // row 2 never written
         {0, 0, 0, 0,  0, 0,  0,                           //
          0, 0, 6, 14, 6, 14, 6,                           //
          1, 2, 1, 2,  3, 4,  5}},
    };
    for (const RleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Dib d;
        d.width = std::int32_t(c.width);
        d.height = std::int32_t(c.height);
        d.bits = c.compression == kRle8 ? 8 : 4;
        d.compression = c.compression;
        for (unsigned i = 0; i < 16; ++i) d.palette.push_back(Rgba{std::uint8_t(i * 16), std::uint8_t(i), 7, 255});
        d.pixels = c.stream;
        auto frame = bmp::decode(bmpBytes(d), {});
        ASSERT_TRUE(frame) << frame.status().message;
        const Bitmap& f = frame->bitmap;
        ASSERT_EQ(f.format(), PixelFormat::Indexed8);
        ASSERT_EQ(f.width(), c.width);
        ASSERT_EQ(f.height(), c.height);
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x)
                EXPECT_EQ(f.row(y)[x], c.indices[y * c.width + x]) << "at " << x << "," << y;
    }
}

TEST(BmpDecode, Os2Rle24)
{
    Dib d;
    d.headerSize = 64;
    d.width = 3;
    d.height = -1;          // top-down, which RLE files should not be, but reads the same
    d.compression = kJpeg;  // OS/2's number for RLE24
    d.pixels = {2, 0x30, 0x20, 0x10, 0, 1};
    auto frame = bmp::decode(bmpBytes(d), {});
    ASSERT_TRUE(frame) << frame.status().message;
    ASSERT_EQ(frame->bitmap.format(), PixelFormat::Rgb8);
    EXPECT_EQ(pixelAt(frame->bitmap, 1, 0), (testsupport::Rgba16{0x10 * 257, 0x20 * 257, 0x30 * 257, 65535}));
    EXPECT_EQ(pixelAt(frame->bitmap, 2, 0), (testsupport::Rgba16{0, 0, 0, 65535}));
}

TEST(BmpDecode, MustFail)
{
    Dib rgb;  // 4 × 2, 24 bits: 12-byte rows without padding
    rgb.width = 4;
    rgb.height = 2;
    rgb.pixels.assign(24, 0x77);
    const Bytes base = bmpBytes(rgb);
    Dib rle;
    rle.width = 4;
    rle.height = 2;
    rle.bits = 8;
    rle.compression = kRle8;
    rle.palette = {{0, 0, 0, 255}, {255, 255, 255, 255}};
    auto withStream = [&](Bytes stream) {
        Dib d = rle;
        d.pixels = std::move(stream);
        return bmpBytes(d);
    };
    auto with32 = [&](std::size_t at, std::uint32_t v) {
        Bytes b = base;
        put32(b, at, v);
        return b;
    };
    auto with16 = [&](std::size_t at, std::uint32_t v) {
        Bytes b = base;
        put16(b, at, v);
        return b;
    };
    DecodeLimits small;
    small.maxPixels = 7;

    expectEachFails(
        {
            {"empty", {}, StatusCode::Corrupt},
            {"file header only", Bytes(base.begin(), base.begin() + 14), StatusCode::Corrupt},
            {"pixels cut by one byte", Bytes(base.begin(), base.end() - 1), StatusCode::Corrupt},
            {"not BM", with16(0, 'B' | 'X' << 8), StatusCode::Unsupported},
            {"zero width", with32(18, 0), StatusCode::Corrupt},
            {"negative width", with32(18, 0xFFFFFFFF), StatusCode::Corrupt},
            {"zero height", with32(22, 0), StatusCode::Corrupt},
            {"huge size",
             [&] {
                 Bytes b = with32(18, 100000);
                 put32(b, 22, 100000);
                 return b;
             }(),
             StatusCode::TooLarge},
            {"over the caller's limit", base, StatusCode::TooLarge, small},
            {"pixel offset past the end", with32(10, std::uint32_t(base.size() + 1)), StatusCode::Corrupt},
            {"pixel offset inside the header", with32(10, 20), StatusCode::Corrupt},
            {"header size too small", with32(14, 8), StatusCode::Corrupt},
            {"header size past the end", with32(14, 124), StatusCode::Corrupt},
            {"header size unknown", with32(14, 100), StatusCode::Unsupported},
            {"two planes", with16(26, 2), StatusCode::Corrupt},
            {"bit depth 7", with16(28, 7), StatusCode::Corrupt},
            {"embedded JPEG", with32(30, kJpeg), StatusCode::Unsupported},
            {"embedded PNG", with32(30, kPng), StatusCode::Unsupported},
            {"RLE8 at 24 bits", with32(30, kRle8), StatusCode::Corrupt},
            // A file may store the number we use inside the decoder for OS/2's RLE24.
            {"compression 0x10000 at 8 bits",
             [&] {
                 Bytes b = withStream({4, 1, 0, 0, 4, 1, 0, 1});
                 put32(b, 30, 0x10000);
                 return b;
             }(),
             StatusCode::Unsupported},
            {"compression 0x10000 at 24 bits", with32(30, 0x10000), StatusCode::Unsupported},
            {"palette past the end",
             [&] {
                 Dib d = rle;
                 d.compression = kRgb;
                 d.colorsUsed = 2;
                 auto b = bmpBytes(d);
                 b.resize(54 + 5);
                 put32(b, 10, 0);
                 return b;
             }(),
             StatusCode::Corrupt},
            {"RLE run past the row end", withStream({5, 1, 0, 1}), StatusCode::Corrupt},
            {"RLE absolute run past the row end", withStream({0, 5, 1, 1, 1, 1, 1, 0, 0, 1}), StatusCode::Corrupt},
            {"RLE absolute run cut short", withStream({0, 4, 1, 1}), StatusCode::Corrupt},
            {"RLE delta past the right edge", withStream({0, 2, 5, 0, 0, 1}), StatusCode::Corrupt},
            {"RLE run above the top", withStream({0, 2, 0, 2, 1, 1, 0, 1}), StatusCode::Corrupt},
            {"RLE stream without its end", withStream({4, 1, 0, 0, 2, 1}), StatusCode::Corrupt},
        },
        bmp::decode);
}

// Every cut of a file that has no row padding loses pixels, so every cut must fail.
TEST(BmpDecode, EveryTruncationFails)
{
    Dib d;
    d.headerSize = 124;
    d.width = 2;
    d.height = 2;
    d.bits = 32;
    d.compression = kBitfields;
    d.masks = kArgb;
    d.pixels.assign(16, 0x99);
    const Bytes whole = bmpBytes(d);
    ASSERT_TRUE(bmp::decode(whole, {}));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(bmp::decode(ByteView(whole.data(), n), {}));
    }
}

TEST(BmpEncode, AcceptsTheFourLayoutsWithoutPaletteAlpha)
{
    const FormatSet s = bmp::acceptedFormats();
    for (PixelFormat f : {PixelFormat::Indexed8, PixelFormat::Gray8, PixelFormat::Rgb8, PixelFormat::Rgba8})
        EXPECT_TRUE(s.contains(f)) << toString(f);
    for (PixelFormat f : {PixelFormat::Gray16, PixelFormat::GrayA8, PixelFormat::Rgb16, PixelFormat::Rgba16})
        EXPECT_FALSE(s.contains(f)) << toString(f);
    EXPECT_FALSE(s.paletteAlpha());
}

struct EncodeCase {
    const char* name;
    PixelFormat format;
    unsigned paletteSize;
    std::uint16_t bits;
    std::uint32_t headerSize;
    PixelFormat decodedAs;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeRoundTrip : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRoundTrip, HeaderFieldsAndPixels)
{
    const EncodeCase& c = GetParam();
    const std::uint32_t w = 13, h = 5;
    const Bitmap src = testsupport::makePattern(w, h, c.format, c.paletteSize);
    auto encoded = bmp::encode(src);
    ASSERT_TRUE(encoded) << encoded.status().message;
    const Bytes& b = encoded.value();

    const bool indexed = c.format == PixelFormat::Indexed8 || c.format == PixelFormat::Gray8;
    const std::uint32_t entries = c.format == PixelFormat::Gray8 ? 256 : indexed ? c.paletteSize : 0;
    const std::uint32_t stride = (w * c.bits + 31) / 32 * 4;
    const std::uint32_t offset = 14 + c.headerSize + 4 * entries;
    ASSERT_EQ(b.size(), offset + stride * h);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(get32(b, 2), b.size());
    EXPECT_EQ(get32(b, 10), offset);
    EXPECT_EQ(get32(b, 14), c.headerSize);
    EXPECT_EQ(get32(b, 18), w);
    EXPECT_EQ(get32(b, 22), h);  // positive: bottom-up
    EXPECT_EQ(get16(b, 26), 1);
    EXPECT_EQ(get16(b, 28), c.bits);
    EXPECT_EQ(get32(b, 38), 0u);  // no resolution
    EXPECT_EQ(get32(b, 42), 0u);
    EXPECT_EQ(get32(b, 46), entries);
    if (c.format == PixelFormat::Rgba8) {
        EXPECT_EQ(get32(b, 30), kBitfields);
        EXPECT_EQ(get32(b, 54), 0x00FF0000u);
        EXPECT_EQ(get32(b, 58), 0x0000FF00u);
        EXPECT_EQ(get32(b, 62), 0x000000FFu);
        EXPECT_EQ(get32(b, 66), 0xFF000000u);
        EXPECT_EQ(get32(b, 14 + 112), 0u);  // no colour profile
        EXPECT_EQ(get32(b, 14 + 116), 0u);
    } else {
        EXPECT_EQ(get32(b, 30), kRgb);
    }
    // The first stored row is the image's bottom row.
    if (c.format == PixelFormat::Rgb8) {
        EXPECT_EQ(b[offset], src.row(h - 1)[2]);
        EXPECT_EQ(b[offset + 2], src.row(h - 1)[0]);
    }

    auto decoded = bmp::decode(b, {});
    ASSERT_TRUE(decoded) << decoded.status().message;
    EXPECT_EQ(decoded->bitmap.format(), c.decodedAs);
    EXPECT_EQ(testsupport::maxDifference(decoded->bitmap, src), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, EncodeRoundTrip,
    ::testing::Values(EncodeCase{"indexed_2_colours", PixelFormat::Indexed8, 2, 1, 40, PixelFormat::Indexed8},
                      EncodeCase{"indexed_3_colours", PixelFormat::Indexed8, 3, 4, 40, PixelFormat::Indexed8},
                      EncodeCase{"indexed_16_colours", PixelFormat::Indexed8, 16, 4, 40, PixelFormat::Indexed8},
                      EncodeCase{"indexed_17_colours", PixelFormat::Indexed8, 17, 8, 40, PixelFormat::Indexed8},
                      EncodeCase{"indexed_256_colours", PixelFormat::Indexed8, 256, 8, 40, PixelFormat::Indexed8},
                      EncodeCase{"gray", PixelFormat::Gray8, 0, 8, 40, PixelFormat::Indexed8},
                      EncodeCase{"rgb", PixelFormat::Rgb8, 0, 24, 40, PixelFormat::Rgb8},
                      EncodeCase{"rgba", PixelFormat::Rgba8, 0, 32, 124, PixelFormat::Rgba8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BmpEncode, RejectsLayoutsItDoesNotTake)
{
    const Bitmap src = testsupport::makePattern(3, 2, PixelFormat::Rgb16);
    EXPECT_EQ(bmp::encode(src).code(), StatusCode::EncodeFailed);
    EXPECT_EQ(bmp::encode(Bitmap{}).code(), StatusCode::EncodeFailed);
}

}  // namespace
