#include <gtest/gtest.h>

#include <cmath>

#include "imaging/quantize.h"
#include "support/fixtures.h"

using imaging::Bitmap;
using imaging::PixelFormat;
using imaging::Rgba;
using testsupport::pixelAt;

namespace {

// Rgb8 frame with n distinct colours, laid out so every row holds several.
Bitmap fewColours(std::uint32_t width, std::uint32_t height, unsigned n)
{
    Bitmap b = Bitmap::create(width, height, PixelFormat::Rgb8).value();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned i = (x * 7 + y * 13) % n;
            std::uint8_t* p = b.row(y) + x * 3;
            p[0] = std::uint8_t(i), p[1] = std::uint8_t(i * 3 + 1), p[2] = std::uint8_t(255 - i);
        }
    return b;
}

// A smooth, photo-like field of many colours, with an optional transparent disc.
Bitmap gradient(std::uint32_t width, std::uint32_t height, bool hole)
{
    Bitmap b = Bitmap::create(width, height, hole ? PixelFormat::Rgba8 : PixelFormat::Rgb8).value();
    const int n = hole ? 4 : 3;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = b.row(y) + x * n;
            p[0] = std::uint8_t(x * 255 / (width - 1));
            p[1] = std::uint8_t(y * 255 / (height - 1));
            p[2] = std::uint8_t(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.04));
            if (hole) {
                const double dx = x - width / 2.0, dy = y - height / 2.0;
                const double r = std::sqrt(dx * dx + dy * dy);
                p[3] = r < 40 ? std::uint8_t(x % 100) : r < 45 ? 127 : r < 50 ? 128 : 255;  // ramps around 128
            }
        }
    return b;
}

void expectValidIndices(const Bitmap& q)
{
    ASSERT_EQ(q.format(), PixelFormat::Indexed8);
    for (std::uint32_t y = 0; y < q.height(); ++y)
        for (std::uint32_t x = 0; x < q.width(); ++x) ASSERT_LT(q.row(y)[x], q.palette.size());
}

TEST(Quantizer, ExactPaletteUpToTheLimit)
{
    const struct {
        unsigned colours, maxColors;
    } rows[] = {{1, 256}, {2, 2}, {200, 256}, {256, 256}, {16, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.colours << " colours, max " << r.maxColors);
        const Bitmap src = fewColours(37, 29, r.colours);
        auto q = imaging::defaultQuantizer().quantize(src, r.maxColors);
        ASSERT_TRUE(q.ok()) << q.status().message;
        expectValidIndices(q.value());
        EXPECT_EQ(q->palette.size(), r.colours);
        EXPECT_EQ(testsupport::maxDifference(q.value(), src), 0u);
    }
}

TEST(Quantizer, TransparentPixelsShareOneClearEntryInTheExactPalette)
{
    Bitmap src = Bitmap::create(8, 4, PixelFormat::Rgba8).value();
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            std::uint8_t* p = src.row(y) + x * 4;
            // Left half: clear pixels of many colours; right half: two opaque colours.
            const bool clear = x < 4;
            p[0] = std::uint8_t(clear ? x * 50 + y : 10 * (x & 1)), p[1] = std::uint8_t(y * 9), p[2] = 77;
            p[1] = clear ? p[1] : 0;
            p[3] = clear ? 0 : 255;
        }
    auto q = imaging::defaultQuantizer().quantize(src, 256);
    ASSERT_TRUE(q.ok()) << q.status().message;
    expectValidIndices(q.value());
    EXPECT_EQ(q->palette.size(), 3u);
    int clearEntries = 0;
    for (const Rgba& e : q->palette) clearEntries += e.a == 0;
    EXPECT_EQ(clearEntries, 1);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const auto got = pixelAt(q.value(), x, y);
            if (x < 4)
                EXPECT_EQ(got.a, 0);
            else
                EXPECT_EQ(got, pixelAt(src, x, y));
        }
}

double psnr(const Bitmap& q, const Bitmap& src)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < src.height(); ++y)
        for (std::uint32_t x = 0; x < src.width(); ++x) {
            const auto a = pixelAt(q, x, y), b = pixelAt(src, x, y);
            if (b.a < 128 * 257) continue;
            for (double d : {a.r / 257.0 - b.r / 257.0, a.g / 257.0 - b.g / 257.0, a.b / 257.0 - b.b / 257.0}) sum += d * d;
            n += 3;
        }
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST(Quantizer, PhotoLikeSourcesStayCloseWithinTheLimit)
{
    // 320×240 is big enough for the two-thread path.
    const struct {
        unsigned maxColors;
        bool hole;
        double minPsnr;
    } rows[] = {{256, false, 29.0}, {256, true, 29.0}, {16, false, 17.0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "max " << r.maxColors << (r.hole ? " with hole" : ""));
        const Bitmap src = gradient(320, 240, r.hole);
        auto q = imaging::defaultQuantizer().quantize(src, r.maxColors);
        ASSERT_TRUE(q.ok()) << q.status().message;
        expectValidIndices(q.value());
        EXPECT_LE(q->palette.size(), r.maxColors);
        EXPECT_GT(q->palette.size(), r.maxColors / 2);  // a rich source uses the room it has
        int clear = 0;
        for (const Rgba& e : q->palette) {
            EXPECT_TRUE(e.a == 0 || e.a == 255);
            clear += e.a == 0;
        }
        EXPECT_EQ(clear, r.hole ? 1 : 0);
        for (std::uint32_t y = 0; y < src.height(); ++y)
            for (std::uint32_t x = 0; x < src.width(); ++x) {
                const bool wantClear = r.hole && src.row(y)[x * 4 + 3] < 128;
                ASSERT_EQ(pixelAt(q.value(), x, y).a, wantClear ? 0 : 65535) << x << "," << y;
            }
        EXPECT_GE(psnr(q.value(), src), r.minPsnr);
    }
}

TEST(Quantizer, RefusesOtherLayoutsAndPaletteSizes)
{
    const Bitmap gray = testsupport::makePattern(4, 4, PixelFormat::Gray8);
    EXPECT_FALSE(imaging::defaultQuantizer().quantize(gray, 256).ok());
    const Bitmap rgb = fewColours(4, 4, 3);
    for (unsigned bad : {0u, 1u, 257u}) EXPECT_FALSE(imaging::defaultQuantizer().quantize(rgb, bad).ok()) << bad;
}

}  // namespace
