#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include "imaging/quantize.h"
#include "imaging/quantize_refine.h"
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
            for (double d : {a.r / 257.0 - b.r / 257.0, a.g / 257.0 - b.g / 257.0, a.b / 257.0 - b.b / 257.0})
                sum += d * d;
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

TEST(Quantizer, CloseColoursInFewCellsStillFillThePalette)
{
    // 1024 colours that differ only in the low bits of red and green: merged into coarse
    // cells they would leave the palette a quarter empty.
    Bitmap src = Bitmap::create(256, 64, PixelFormat::Rgb8).value();
    for (std::uint32_t y = 0; y < src.height(); ++y)
        for (std::uint32_t x = 0; x < src.width(); ++x) {
            std::uint8_t* p = src.row(y) + x * 3;
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(100 + y % 4), p[2] = 60;
        }
    auto q = imaging::defaultQuantizer().quantize(src, 256);
    ASSERT_TRUE(q.ok()) << q.status().message;
    expectValidIndices(q.value());
    EXPECT_GT(q->palette.size(), 200u);
    EXPECT_GE(psnr(q.value(), src), 45.0);
}

TEST(Quantizer, RefusesOtherLayoutsAndPaletteSizes)
{
    const Bitmap gray = testsupport::makePattern(4, 4, PixelFormat::Gray8);
    EXPECT_FALSE(imaging::defaultQuantizer().quantize(gray, 256).ok());
    const Bitmap rgb = fewColours(4, 4, 3);
    for (unsigned bad : {0u, 1u, 257u}) EXPECT_FALSE(imaging::defaultQuantizer().quantize(rgb, bad).ok()) << bad;
}

// The refinement steps behind the quantizer, on the distinct colours of made-up frames.
namespace refine {

using imaging::quant::ColourHistogram;

int squaredDistance(const Rgba& a, const Rgba& b)
{
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

// Brute force over the whole palette: the reference the search must match.
int nearestDistance(const Rgba& c, const std::vector<Rgba>& palette)
{
    int best = INT_MAX;
    for (const Rgba& e : palette)
        if (e.a != 0) best = std::min(best, squaredDistance(c, e));
    return best;
}

// Sum of squared errors over the pixels when each takes its nearest opaque entry.
std::uint64_t pixelError(const Bitmap& src, const std::vector<Rgba>& palette)
{
    std::uint64_t sum = 0;
    for (std::uint32_t y = 0; y < src.height(); ++y)
        for (std::uint32_t x = 0; x < src.width(); ++x) {
            const std::uint8_t* p = src.row(y) + x * 3;
            sum += std::uint64_t(nearestDistance(Rgba{p[0], p[1], p[2], 255}, palette));
        }
    return sum;
}

// Lloyd's k-means over every pixel with a brute-force search, as the quantizer once did.
void pixelKMeans(const Bitmap& src, std::vector<Rgba>& palette, int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<std::array<std::uint64_t, 4>> sum(palette.size());
        for (std::uint32_t y = 0; y < src.height(); ++y)
            for (std::uint32_t x = 0; x < src.width(); ++x) {
                const std::uint8_t* p = src.row(y) + x * 3;
                const Rgba c{p[0], p[1], p[2], 255};
                std::size_t best = 0;
                for (std::size_t i = 1; i < palette.size(); ++i)
                    if (squaredDistance(c, palette[i]) < squaredDistance(c, palette[best])) best = i;
                sum[best][0] += c.r, sum[best][1] += c.g, sum[best][2] += c.b, ++sum[best][3];
            }
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const auto n = sum[i][3];
            if (n == 0) continue;
            palette[i] = Rgba{std::uint8_t((sum[i][0] + n / 2) / n), std::uint8_t((sum[i][1] + n / 2) / n),
                              std::uint8_t((sum[i][2] + n / 2) / n), 255};
        }
    }
}

// A crude starting palette: evenly spaced samples of the frame's pixels.
std::vector<Rgba> sampledPalette(const Bitmap& src, unsigned n)
{
    std::vector<Rgba> palette;
    const std::size_t count = std::size_t(src.width()) * src.height();
    for (unsigned k = 0; k < n; ++k) {
        const std::size_t i = count * k / n;
        const std::uint8_t* p = src.row(std::uint32_t(i / src.width())) + (i % src.width()) * 3;
        palette.push_back(Rgba{p[0], p[1], p[2], 255});
    }
    return palette;
}

TEST(QuantizerRefine, HistogramCountsEveryPixelOnce)
{
    const Bitmap src = gradient(97, 61, true);
    const ColourHistogram h = imaging::quant::buildHistogram(src);
    ASSERT_EQ(h.pixelColour.size(), std::size_t(97) * 61);
    EXPECT_TRUE(h.anyClear);
    std::vector<std::uint32_t> seen(h.colours.size());
    for (std::uint32_t y = 0; y < src.height(); ++y)
        for (std::uint32_t x = 0; x < src.width(); ++x) {
            const std::uint8_t* p = src.row(y) + x * 4;
            const std::uint32_t c = h.pixelColour[std::size_t(y) * src.width() + x];
            if (p[3] < 128) {
                EXPECT_EQ(c, ColourHistogram::kClear);
                continue;
            }
            ASSERT_LT(c, h.colours.size());
            EXPECT_EQ(h.colours[c], (Rgba{p[0], p[1], p[2], 255}));
            ++seen[c];
        }
    EXPECT_EQ(seen, h.counts);
    std::vector<std::uint32_t> keys;
    for (const Rgba& c : h.colours) keys.push_back(std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a colour listed twice";
}

TEST(QuantizerRefine, RemapGivesTheNearestEntryWithoutRunTolerance)
{
    const Bitmap src = gradient(160, 120, false);
    const ColourHistogram h = imaging::quant::buildHistogram(src);
    for (unsigned n : {2u, 17u, 256u}) {
        SCOPED_TRACE(n);
        std::vector<Rgba> palette = sampledPalette(src, n);
        palette.back() = Rgba{0, 0, 0, 0};  // a clear entry is never chosen for an opaque pixel
        Bitmap out = Bitmap::create(src.width(), src.height(), PixelFormat::Indexed8).value();
        imaging::quant::remapPixels(h, palette, 0, std::uint8_t(palette.size() - 1), out);
        for (std::uint32_t y = 0; y < src.height(); ++y)
            for (std::uint32_t x = 0; x < src.width(); ++x) {
                const std::uint8_t* p = src.row(y) + x * 3;
                const Rgba c{p[0], p[1], p[2], 255};
                const Rgba& got = palette[out.row(y)[x]];
                ASSERT_EQ(got.a, 255) << x << "," << y;
                ASSERT_EQ(squaredDistance(c, got), nearestDistance(c, palette)) << x << "," << y;
            }
    }
}

TEST(QuantizerRefine, HistogramKMeansMatchesAPassOverEveryPixel)
{
    // Both are Lloyd's k-means with an exact search, so the error after the same passes from the
    // same start agrees up to how ties between equally near entries fall.
    for (const unsigned n : {16u, 256u}) {
        SCOPED_TRACE(n);
        const Bitmap src = gradient(200, 150, false);
        const std::vector<Rgba> start = sampledPalette(src, n);
        std::vector<Rgba> byPixel = start, byColour = start;
        pixelKMeans(src, byPixel, 4);
        const ColourHistogram h = imaging::quant::buildHistogram(src);
        const int passes = imaging::quant::refinePalette(h, byColour, 4);
        EXPECT_GE(passes, 1);
        EXPECT_LE(passes, 4);
        const double pixelError = double(refine::pixelError(src, byPixel));
        const double colourError = double(refine::pixelError(src, byColour));
        EXPECT_LE(colourError, pixelError * 1.01);
        EXPECT_LT(colourError, double(refine::pixelError(src, start)));
    }
}

TEST(QuantizerRefine, PassesStopOnceThePaletteSettles)
{
    const Bitmap src = fewColours(40, 30, 300 % 256);  // 44 colours, fewer than the entries below
    const ColourHistogram h = imaging::quant::buildHistogram(src);
    std::vector<Rgba> palette(h.colours.begin(), h.colours.end());
    EXPECT_EQ(imaging::quant::refinePalette(h, palette, 10), 1);  // every colour is an entry already
    EXPECT_EQ(palette, h.colours);
}

}  // namespace refine

}  // namespace
