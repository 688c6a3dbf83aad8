// The fast PNG decode path against libpng's on made-up frames: every layout it takes, odd
// sizes, each row filter forced in turn, the zlib stream cut into many IDAT chunks, and
// damaged files (which must fail the same way).
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <png.h>

#include "imaging/formats/png.h"

using namespace imaging;

namespace {

struct FastCase {
    int colorType;
    int depth;
    std::uint32_t width, height;
    int filter;     // a PNG_FILTER_* mask for libpng
    bool manyIdat;  // a tiny compression buffer: one IDAT chunk every few bytes
    bool paletteAlpha;
};

void onWrite(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
void onFlush(png_structp) {}

int channelsOf(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// Smooth ramps with noise on top, so that every filter sees both kinds of content.
Bytes writeFixture(const FastCase& c)
{
    std::mt19937 rng(c.width * 131 + c.height * 7 + unsigned(c.colorType) * 3 + unsigned(c.depth));
    const int n = channelsOf(c.colorType);
    const std::size_t sampleBytes = c.depth == 16 ? 2 : 1;
    const std::size_t rowBytes = std::size_t(c.width) * n * sampleBytes;
    std::vector<std::vector<png_byte>> rows(c.height, std::vector<png_byte>(rowBytes));
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const unsigned v = unsigned(i * 3 + y * 5) + (rng() % 9);
            rows[y][i] = png_byte(c.colorType == PNG_COLOR_TYPE_PALETTE ? v % 200 : v);
        }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());

    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the fixture";
        return {};
    }
    png_set_write_fn(png, &out, onWrite, onFlush);
    png_set_IHDR(png, info, c.width, c.height, c.depth, c.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, c.filter);
    if (c.manyIdat) png_set_compression_buffer_size(png, 64);
    png_color palette[200];
    png_byte alpha[7] = {0, 30, 60, 90, 120, 150, 180};
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 200; ++i) palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i * 7)};
        png_set_PLTE(png, info, palette, 200);
        if (c.paletteAlpha) png_set_tRNS(png, info, alpha, 7, nullptr);
    }
    png_set_gAMA(png, info, 0.45455);
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string nameOf(const FastCase& c)
{
    return "type" + std::to_string(c.colorType) + "_depth" + std::to_string(c.depth) + "_" + std::to_string(c.width) +
           "x" + std::to_string(c.height) + "_filter" + std::to_string(c.filter) + (c.manyIdat ? "_manyIdat" : "") +
           (c.paletteAlpha ? "_trns" : "");
}

void expectSameFrame(const Result<Frame>& fast, const Result<Frame>& plain)
{
    ASSERT_TRUE(plain) << plain.status().message;
    ASSERT_TRUE(fast) << fast.status().message;
    const Bitmap& a = fast->bitmap;
    const Bitmap& b = plain->bitmap;
    ASSERT_EQ(a.format(), b.format());
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    ASSERT_EQ(a.stride(), b.stride());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.byteSize()), 0);
    EXPECT_EQ(a.palette, b.palette);
}

class PngFastPath : public ::testing::TestWithParam<FastCase> {};

TEST_P(PngFastPath, GivesLibpngsFrame)
{
    const Bytes file = writeFixture(GetParam());
    ASSERT_FALSE(file.empty());
    expectSameFrame(png::decode(file, {}, png::DecodePath::Fast), png::decode(file, {}, png::DecodePath::LibpngOnly));
}

// Damage anywhere fails both paths with the same code (the fast path hands damage to libpng).
TEST_P(PngFastPath, DamageFailsAsLibpngFails)
{
    const Bytes file = writeFixture(GetParam());
    ASSERT_FALSE(file.empty());
    for (std::size_t at = 8; at < file.size(); at += std::max<std::size_t>(1, file.size() / 40)) {
        Bytes damaged = file;
        damaged[at] ^= 0x21;
        const auto fast = png::decode(damaged, {}, png::DecodePath::Fast);
        const auto plain = png::decode(damaged, {}, png::DecodePath::LibpngOnly);
        ASSERT_EQ(bool(fast), bool(plain)) << "byte " << at;
        if (!plain)
            EXPECT_EQ(fast.code(), plain.code()) << "byte " << at;
        else
            expectSameFrame(fast, plain);
        Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(at));
        EXPECT_EQ(bool(png::decode(cut, {}, png::DecodePath::Fast)),
                  bool(png::decode(cut, {}, png::DecodePath::LibpngOnly)))
            << "cut at " << at;
    }
}

std::vector<FastCase> fastCases()
{
    std::vector<FastCase> cases;
    const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                           PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
    const std::uint32_t sizes[][2] = {{1, 1}, {2, 3}, {13, 11}, {37, 5}};
    for (int type : types)
        for (int depth : {8, 16})
            for (int filter : filters)
                for (const auto& s : sizes) cases.push_back({type, depth, s[0], s[1], filter, false, false});
    for (int type : types) cases.push_back({type, 8, 61, 29, PNG_ALL_FILTERS, true, false});
    for (bool alpha : {false, true})
        for (const auto& s : sizes)
            cases.push_back({PNG_COLOR_TYPE_PALETTE, 8, s[0], s[1], PNG_FILTER_NONE, false, alpha});
    cases.push_back({PNG_COLOR_TYPE_PALETTE, 8, 61, 29, PNG_ALL_FILTERS, true, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngFastPath, ::testing::ValuesIn(fastCases()),
                         [](const auto& info) { return nameOf(info.param); });

// Our own encoder's files (every filter chosen per row) read back the same on both paths.
TEST(PngFastPathEncoded, OwnFilesMatch)
{
    for (PixelFormat f : {PixelFormat::Gray8, PixelFormat::GrayA8, PixelFormat::Rgb8, PixelFormat::Rgba8,
                          PixelFormat::Gray16, PixelFormat::GrayA16, PixelFormat::Rgb16, PixelFormat::Rgba16}) {
        auto made = Bitmap::create(53, 17, f);
        ASSERT_TRUE(made);
        std::mt19937 rng(7);
        for (std::size_t i = 0; i < made->byteSize(); ++i) made->data()[i] = std::uint8_t(i / 3 + rng() % 5);
        const auto file = png::encode(made.value());
        ASSERT_TRUE(file);
        const auto fast = png::decode(file.value(), {}, png::DecodePath::Fast);
        expectSameFrame(fast, png::decode(file.value(), {}, png::DecodePath::LibpngOnly));
        ASSERT_TRUE(fast);
        EXPECT_EQ(std::memcmp(fast->bitmap.data(), made->data(), made->byteSize()), 0) << toString(f);
    }
}

// Frames large enough that the encoder filters their two halves on two threads: odd heights
// in every layout read back by libpng exactly.
TEST(PngEncodeSplit, HalvesFilteredApartReadBackExactly)
{
    for (PixelFormat f : {PixelFormat::Gray8, PixelFormat::GrayA8, PixelFormat::Rgb8, PixelFormat::Rgba8,
                          PixelFormat::Gray16, PixelFormat::GrayA16, PixelFormat::Rgb16, PixelFormat::Rgba16})
        for (std::uint32_t h : {2u, 3u, 401u}) {
            const std::uint32_t w = h < 10 ? 70001 : 523;
            auto made = Bitmap::create(w, h, f);
            ASSERT_TRUE(made);
            std::mt19937 rng(h);
            for (std::size_t i = 0; i < made->byteSize(); ++i)
                made->data()[i] = std::uint8_t(i / 5 + (i / made->stride()) * 3 + rng() % 4);
            const auto file = png::encode(made.value());
            ASSERT_TRUE(file);
            const auto back = png::decode(file.value(), {}, png::DecodePath::LibpngOnly);
            ASSERT_TRUE(back) << back.status().message;
            ASSERT_EQ(back->bitmap.format(), f);
            EXPECT_EQ(std::memcmp(back->bitmap.data(), made->data(), made->byteSize()), 0)
                << toString(f) << " height " << h;
        }
}

}  // namespace
