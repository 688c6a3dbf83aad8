// Choosing and converting pixel layouts for encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "imaging/convert.h"
#include "support/fixtures.h"

using namespace imaging;
using P = PixelFormat;
using testsupport::makePattern;
using testsupport::pixelAt;

namespace {

// The accepted sets stand in for what an encoder can hold. Listing Indexed8 is not the same as
// accepting a palette with alpha: kBmpLike lacks withPaletteAlpha, so a transparent palette frame
// goes to Rgba8 there, while an opaque one stays Indexed8.
const FormatSet kJpegLike{P::Gray8, P::Rgb8};
const FormatSet kBmpLike{P::Indexed8, P::Gray8, P::Rgb8, P::Rgba8};
// Palette is the only layout here, so grey and 16-bit colour frames both have to end up as
// Indexed8.
const FormatSet kGifLike = FormatSet{P::Indexed8}.withPaletteAlpha();
const FormatSet kEverything =
    FormatSet{P::Gray8, P::Gray16, P::GrayA8, P::GrayA16, P::Rgb8, P::Rgba8, P::Rgb16, P::Rgba16, P::Indexed8}
        .withPaletteAlpha();

// Changes only the palette's alpha; the pixel indices and colours stay. The frame is taken by
// value and handed back, so a call can wrap makePattern directly.
Bitmap opaque(Bitmap b)
{
    for (auto& e : b.palette) e.a = 255;
    return b;
}

Bitmap greyPalette(Bitmap b)
{
    // The assignment runs from right to left, so red is copied into blue and then green. An entry
    // of 10, 20, 30 becomes 10, 10, 10, and its alpha is left alone.
    for (auto& e : b.palette) e.g = e.b = e.r;
    return b;
}

// Clears every entry, not just one, so that the frame has transparent pixels whichever indices the
// pattern uses. An entry that no pixel points at would not count as transparency.
Bitmap transparentPalette(Bitmap b)
{
    for (auto& e : b.palette) e.a = 0;
    return b;
}

struct ChooseRow {
    const char* name;
    // A plain function pointer, which the captureless lambdas in the table convert to. Each test
    // builds its own frame when it runs, and the table holds no pixels.
    Bitmap (*make)();
    FormatSet accepted;
    // Empty when no accepted layout will do, which is an expected answer and not an error.
    std::optional<P> expected;
};

// Together the rows fix what may be lost. Depth and alpha are given up when the set has no room
// for them: Gray16 becomes Gray8, and GrayA8 becomes Gray8 for kJpegLike. If alpha can be kept at
// the price of more channels, it is, so GrayA8 becomes Rgba8 for kBmpLike. Colour is not given up:
// Rgb8 with only Gray8 accepted yields no format at all.
const ChooseRow kChooseRows[] = {
    {"rgba_to_jpeg_drops_alpha", [] { return makePattern(4, 4, P::Rgba8); }, kJpegLike, P::Rgb8},
    {"grey16_to_jpeg_stays_grey", [] { return makePattern(4, 4, P::Gray16); }, kJpegLike, P::Gray8},
    {"grey16_to_png_keeps_16_bits", [] { return makePattern(4, 4, P::Gray16); }, kEverything, P::Gray16},
    {"greyalpha_to_jpeg_stays_grey", [] { return makePattern(4, 4, P::GrayA8); }, kJpegLike, P::Gray8},
    {"greyalpha_to_bmp_keeps_alpha", [] { return makePattern(4, 4, P::GrayA8); }, kBmpLike, P::Rgba8},
    {"palette_to_jpeg", [] { return makePattern(4, 4, P::Indexed8); }, kJpegLike, P::Rgb8},
    {"grey_palette_to_jpeg", [] { return greyPalette(makePattern(4, 4, P::Indexed8)); }, kJpegLike, P::Gray8},
    {"transparent_palette_to_bmp_keeps_alpha", [] { return transparentPalette(makePattern(4, 4, P::Indexed8)); },
     kBmpLike, P::Rgba8},
    {"opaque_palette_to_bmp_stays_palette", [] { return opaque(makePattern(4, 4, P::Indexed8)); }, kBmpLike,
     P::Indexed8},
    {"rgb16_to_gif", [] { return makePattern(4, 4, P::Rgb16); }, kGifLike, P::Indexed8},
    {"rgba16_to_bmp", [] { return makePattern(4, 4, P::Rgba16); }, kBmpLike, P::Rgba8},
    {"grey_to_gif", [] { return makePattern(4, 4, P::Gray8); }, kGifLike, P::Indexed8},
    {"colour_never_becomes_grey", [] { return makePattern(4, 4, P::Rgb8); }, FormatSet{P::Gray8}, std::nullopt},
};

class Choose : public ::testing::TestWithParam<ChooseRow> {};

TEST_P(Choose, KeepsWhatTheEncoderCanHold)
{
    const ChooseRow& row = GetParam();
    EXPECT_EQ(chooseFormat(row.make(), row.accepted), row.expected);
}

// The row name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, Choose, ::testing::ValuesIn(kChooseRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds a 1 x 1 frame from samples given in channel order. Their number must match the format,
// such as four for Rgba8 or one for Indexed8, because nothing here stops a longer list from
// writing past the pixel.
Bitmap onePixel(P format, std::initializer_list<unsigned> samples)
{
    Bitmap b = std::move(Bitmap::create(1, 1, format)).value();
    int i = 0;
    for (unsigned s : samples) {
        // Sixteen-bit samples go through a typed row, so that i counts samples and not bytes in
        // both branches.
        if (is16Bit(format))
            b.rowAs<std::uint16_t>(0)[i++] = std::uint16_t(s);
        else
            b.row(0)[i++] = std::uint8_t(s);
    }
    return b;
}

struct PixelRow {
    const char* name;
    Bitmap (*make)();
    P target;
    // Always in 16-bit terms, whatever the target. An 8-bit sample v is expected as v * 257, which
    // takes 255 to exactly 65535, and a target without alpha is expected to read as opaque, 65535.
    testsupport::Rgba16 expected;
};

const PixelRow kPixelRows[] = {
    {"transparent_over_white",
     [] {
         // With alpha 0 nothing of the red is left, so all three channels come out as the white
         // background.
         return onePixel(P::Rgba8, {255, 0, 0, 0});
     },
     P::Rgb8,
     {65535, 65535, 65535, 65535}},
    {"half_transparent_over_white",
     [] {
         // Blending over white in 8 bits: red is (255 * 128 + 255 * 127) / 255 = 255, while green
         // and blue are (0 * 128 + 255 * 127) / 255 = 127.
         return onePixel(P::Rgba8, {255, 0, 0, 128});
     },
     P::Rgb8,
     {65535, 127 * 257, 127 * 257, 65535}},
    {"opaque_unchanged",
     [] {
         return onePixel(P::Rgba8, {10, 20, 30, 255});
     },
     P::Rgb8,
     {10 * 257, 20 * 257, 30 * 257, 65535}},
    {"sixteen_to_eight_rounds",
     [] {
         // 32896 is 128 * 257, so it narrows to 128 with no remainder.
         return onePixel(P::Rgb16, {65535, 0, 32896});
     },
     P::Rgb8,
     {65535, 0, 128 * 257, 65535}},
    {"eight_to_sixteen_scales",
     [] {
         return onePixel(P::Rgb8, {255, 1, 128});
     },
     P::Rgb16,
     {65535, 257, 128 * 257, 65535}},
    {"grey_spreads", [] { return onePixel(P::Gray8, {77}); }, P::Rgb8, {77 * 257, 77 * 257, 77 * 257, 65535}},
    {"grey_alpha_keeps_alpha",
     [] {
         // Neither sample is a multiple of 257, so a detour through 8 bits would show: 1000 would
         // come back as 4 * 257 = 1028.
         return onePixel(P::GrayA16, {1000, 30000});
     },
     P::Rgba16,
     {1000, 1000, 1000, 30000}},
    {"palette_alpha_kept",
     [] {
         // Index 1 picks the second entry. The first differs in every channel, so reading the
         // wrong entry cannot pass.
         Bitmap b = onePixel(P::Indexed8, {1});
         b.palette = {Rgba{1, 2, 3, 255}, Rgba{9, 8, 7, 6}};
         return b;
     },
     P::Rgba8,
     {9 * 257, 8 * 257, 7 * 257, 6 * 257}},
    {"index_past_palette_is_black",
     [] {
         // Index 200 with a single entry must give opaque black. Were it treated as transparent,
         // blending over white would give white instead.
         Bitmap b = onePixel(P::Indexed8, {200});
         b.palette = {Rgba{1, 2, 3, 255}};
         return b;
     },
     P::Rgb8,
     {0, 0, 0, 65535}},
};

class ConvertPixel : public ::testing::TestWithParam<PixelRow> {};

TEST_P(ConvertPixel, GivesTheExpectedValue)
{
    const PixelRow& row = GetParam();
    auto converted = convertTo(row.make(), row.target);
    // Must stop the test on failure, since the next lines read the converted frame.
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ(converted->format(), row.target);
    EXPECT_EQ(pixelAt(converted.value(), 0, 0), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConvertPixel, ::testing::ValuesIn(kPixelRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Widening multiplies by 257 and narrowing undoes it exactly, for example 200 to 51400 and back to
// 200. Both layouts carry alpha, so nothing is blended over a background on the way.
TEST(Convert, EightBitsSurviveATripThroughSixteen)
{
    const Bitmap source = makePattern(7, 5, P::Rgba8);
    auto wide = convertTo(source, P::Rgba16);
    ASSERT_TRUE(wide.ok());
    auto back = convertTo(wide.value(), P::Rgba8);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(testsupport::maxDifference(source, back.value()), 0u);
}

// No quantizer is passed. The palette has all 256 levels although the frame has only 24 pixels, so
// each grey finds its exact value.
TEST(Convert, GreyBecomesAPaletteOfItsOwnLevels)
{
    const Bitmap grey = makePattern(6, 4, P::Gray8);
    auto indexed = convertTo(grey, P::Indexed8);
    ASSERT_TRUE(indexed.ok());
    ASSERT_EQ(indexed->palette.size(), 256u);
    EXPECT_EQ(testsupport::maxDifference(grey, indexed.value()), 0u);
}

// The quantizer seam: true colour to a palette is the quantizer's choice alone.
class RecordingQuantizer : public Quantizer {
public:
    // Mutable because quantize is const. It starts as Gray8, which no row expects, so a first call
    // that never arrives is noticed.
    mutable PixelFormat seen = P::Gray8;
    Result<Bitmap> quantize(const Bitmap& src, unsigned maxColors) const override
    {
        seen = src.format();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would
        // not compile in a function that returns a Result.
        EXPECT_EQ(maxColors, 256u);
        auto out = Bitmap::create(src.width(), src.height(), P::Indexed8);
        for (std::uint32_t y = 0; y < src.height(); ++y)
            for (std::uint32_t x = 0; x < src.width(); ++x) out->row(y)[x] = 0;
        // One entry is enough, as every pixel was set to index 0. That size also marks the frame
        // as this quantizer's work.
        out->palette = {Rgba{1, 2, 3, 255}};
        return out;
    }
};

// Whatever the source, the quantizer is handed 8-bit samples: 16-bit colour is narrowed first, and
// grey with alpha is spread to Rgba8. Alpha in the source decides between Rgb8 and Rgba8.
TEST(Convert, TrueColourGoesThroughTheQuantizerAsRgbOrRgba)
{
    const RecordingQuantizer quantizer;
    const struct {
        P source;
        P seen;
    } rows[] = {{P::Rgb8, P::Rgb8}, {P::Rgb16, P::Rgb8}, {P::Rgba16, P::Rgba8}, {P::GrayA8, P::Rgba8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(toString(row.source));
        auto indexed = convertTo(makePattern(3, 3, row.source), P::Indexed8, &quantizer);
        ASSERT_TRUE(indexed.ok());
        EXPECT_EQ(quantizer.seen, row.seen);
        // Shows that the result came from this quantizer. The recorded format alone could be left
        // over from the row before, as the first two rows both expect Rgb8.
        EXPECT_EQ(indexed->palette.size(), 1u);
    }
}

}  // namespace

namespace {

// The direct loops for common pairs against the 16-bit path, on random frames of odd sizes:
// every alpha value, palettes with transparent entries and indices past their end.
TEST(ConvertFast, MatchesThePlainPathByteForByte)
{
    using imaging::PixelFormat;
    const std::pair<PixelFormat, PixelFormat> pairs[] = {
        {PixelFormat::Rgba8, PixelFormat::Rgb8},     {PixelFormat::Indexed8, PixelFormat::Rgb8},
        {PixelFormat::Indexed8, PixelFormat::Rgba8}, {PixelFormat::Gray8, PixelFormat::Rgb8},
        {PixelFormat::Rgb8, PixelFormat::Rgba8},
    };
    const std::uint32_t sizes[][2] = {{1, 1}, {3, 7}, {257, 3}, {31, 33}};
    std::uint32_t seed = 12345;
    // A small generator with a fixed seed, so a failure repeats with the same bytes. The unsigned
    // product wraps by definition, and the byte comes from bits 16 to 23 of the new state.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, std::uint8_t(seed >> 16); };
    for (const auto& [from, to] : pairs)
        for (const auto& size : sizes) {
            auto made = imaging::Bitmap::create(size[0], size[1], from);
            ASSERT_TRUE(made);
            imaging::Bitmap& src = made.value();
            for (std::size_t i = 0; i < src.byteSize(); ++i) src.data()[i] = next();
            // Steps over every fourth pixel's alpha byte: byte 3 becomes 255, byte 19 becomes 0,
            // byte 35 becomes 255, and so on. The pixels between keep their random alpha.
            if (from == PixelFormat::Rgba8)  // opaque and clear pixels too, not only partial ones
                for (std::size_t i = 3; i < src.byteSize(); i += 16) src.data()[i] = i % 32 == 3 ? 255 : 0;
            if (from == PixelFormat::Indexed8) {
                src.palette.resize(200);  // indices 200 to 255 lie past the end
                for (auto& e : src.palette)
                    e = imaging::Rgba{next(), next(), next(), std::uint8_t(next() % 3 ? 255 : next())};
            }
            const auto fast = imaging::convertTo(src, to);
            const auto plain = imaging::convertPlainForTesting(src, to);
            ASSERT_TRUE(fast);
            ASSERT_TRUE(plain);
            ASSERT_EQ(fast->format(), to);
            ASSERT_EQ(plain->format(), to);
            // Must hold before memcmp, which reads the same number of bytes from both frames.
            ASSERT_EQ(fast->byteSize(), plain->byteSize());
            EXPECT_EQ(std::memcmp(fast->data(), plain->data(), fast->byteSize()), 0)
                << imaging::toString(from) << " to " << imaging::toString(to) << " " << size[0] << "x" << size[1];
        }
}

}  // namespace
