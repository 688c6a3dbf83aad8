#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "imaging/formats/gif.h"
#include "imaging/formats/gif_lzw.h"
#include "support/fixtures.h"

using imaging::Bitmap;
using imaging::Bytes;
using imaging::DecodeLimits;
using imaging::PixelFormat;
using imaging::Rgba;
using imaging::StatusCode;
using testsupport::pixelAt;

namespace {

// ---- GIF files written with giflib itself, described in display order --------------------

struct Image {
    int left = 0, top = 0, width = 1, height = 1;
    bool interlace = false;
    std::vector<Rgba> localMap;  // empty: none
    int transparent = -1;        // -1: no graphics control extension
    int seed = 0;                // varies the pixel pattern between frames
    int noise = 0;               // adds a pseudo-random 0..noise-1 to each index: short LZW strings
};

struct GifFile {
    int screenWidth = 0, screenHeight = 0;
    std::vector<Rgba> globalMap;  // empty: none
    std::vector<Image> images;
};

int appendOutput(GifFileType* gif, const GifByteType* data, int n)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// Power-of-two map for giflib; the extra entries are black.
struct Map {
    explicit Map(const std::vector<Rgba>& colours)
    {
        int bits = 1;
        while ((1u << bits) < colours.size()) ++bits;
        entries.resize(std::size_t(1) << bits);
        for (std::size_t i = 0; i < colours.size(); ++i) entries[i] = {colours[i].r, colours[i].g, colours[i].b};
        object = ColorMapObject{int(entries.size()), bits, false, entries.data()};
    }
    std::vector<GifColorType> entries;
    ColorMapObject object{};
};

int mapSize(const GifFile& file, const Image& image)
{
    return int(image.localMap.empty() ? file.globalMap.size() : image.localMap.size());
}

// Index of the pixel at (x, y) of a frame: every row and column differs.
std::uint8_t patternIndex(const Image& image, int x, int y, int colours)
{
    const unsigned jitter =
        image.noise ? (unsigned(x) * 2654435761u ^ unsigned(y) * 40503u) % 97u % unsigned(image.noise) : 0;
    return std::uint8_t((unsigned(x * 3 + y * 5 + image.seed) + jitter) % unsigned(colours));
}

Bytes writeGif(const GifFile& file)
{
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendOutput, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    EGifSetGifVersion(gif, true);
    std::optional<Map> global;
    if (!file.globalMap.empty()) global.emplace(file.globalMap);
    bool ok =
        EGifPutScreenDesc(gif, file.screenWidth, file.screenHeight, 8, 0, global ? &global->object : nullptr) == GIF_OK;
    for (const Image& image : file.images) {
        if (image.transparent >= 0) {
            GraphicsControlBlock gcb{};
            gcb.TransparentColor = image.transparent;
            GifByteType ext[4];
            ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, ext)), ext) == GIF_OK;
        }
        std::optional<Map> local;
        if (!image.localMap.empty()) local.emplace(image.localMap);
        ok = ok && EGifPutImageDesc(gif, image.left, image.top, image.width, image.height, image.interlace,
                                    local ? &local->object : nullptr) == GIF_OK;
        // Interlaced rows go into the file pass by pass.
        std::vector<int> order;
        if (image.interlace) {
            const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < image.height; y += step[p]) order.push_back(y);
        } else {
            for (int y = 0; y < image.height; ++y) order.push_back(y);
        }
        std::vector<GifPixelType> line(std::size_t(image.width));
        for (int y : order) {
            for (int x = 0; x < image.width; ++x)
                line[std::size_t(x)] = patternIndex(image, x, y, mapSize(file, image));
            ok = ok && EGifPutLine(gif, line.data(), image.width) == GIF_OK;
        }
    }
    EGifCloseFile(gif, &error);
    if (!ok) throw std::runtime_error("writing the test GIF failed");
    return out;
}

std::vector<Rgba> colours(int n, int salt = 0)
{
    std::vector<Rgba> v;
    for (int i = 0; i < n; ++i)
        v.push_back(
            Rgba{std::uint8_t(i * 37 + salt), std::uint8_t(255 - i * 11), std::uint8_t(i * 71 + 5 + salt), 255});
    return v;
}

// What the first frame looks like on the canvas, by a direct model of the file.
Rgba expectedPixel(const GifFile& file, int x, int y, bool zeroScreen)
{
    const Image& image = file.images.front();
    const int left = zeroScreen ? 0 : image.left, top = zeroScreen ? 0 : image.top;
    if (x < left || y < top || x >= left + image.width || y >= top + image.height) return Rgba{0, 0, 0, 0};
    const std::uint8_t index = patternIndex(image, x - left, y - top, mapSize(file, image));
    if (index == image.transparent) return Rgba{0, 0, 0, 0};
    return image.localMap.empty() ? file.globalMap[index] : image.localMap[index];
}

struct DecodeCase {
    const char* name;
    GifFile file;
    PixelFormat format;
    std::uint32_t width, height;
};

class GifDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(GifDecode, ShowsTheFirstFrameOnItsScreen)
{
    const DecodeCase& c = GetParam();
    auto frame = imaging::gif::decode(writeGif(c.file), DecodeLimits{});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    const Bitmap& b = frame->bitmap;
    ASSERT_EQ(b.format(), c.format);
    ASSERT_EQ(b.width(), c.width);
    ASSERT_EQ(b.height(), c.height);
    if (b.format() == PixelFormat::Indexed8) {
        ASSERT_LE(b.palette.size(), 256u);
        for (std::uint32_t y = 0; y < b.height(); ++y)
            for (std::uint32_t x = 0; x < b.width(); ++x) ASSERT_LT(b.row(y)[x], b.palette.size());
    }
    const bool zeroScreen = c.file.screenWidth == 0;
    for (std::uint32_t y = 0; y < b.height(); ++y) {
        for (std::uint32_t x = 0; x < b.width(); ++x) {
            SCOPED_TRACE(::testing::Message() << "at " << x << "," << y);
            const Rgba want = expectedPixel(c.file, int(x), int(y), zeroScreen);
            const auto got = pixelAt(b, x, y);
            ASSERT_EQ(got.a, want.a * 257);
            if (want.a == 0) continue;  // a transparent pixel's colour does not matter
            ASSERT_EQ(got.r, want.r * 257);
            ASSERT_EQ(got.g, want.g * 257);
            ASSERT_EQ(got.b, want.b * 257);
        }
    }
}

Image frame(int left, int top, int width, int height)
{
    Image image;
    image.left = left, image.top = top, image.width = width, image.height = height;
    return image;
}

Image with(Image image, void (*change)(Image&))
{
    change(image);
    return image;
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifDecode,
    ::testing::Values(
        DecodeCase{"GlobalMap", {7, 5, colours(4), {frame(0, 0, 7, 5)}}, PixelFormat::Indexed8, 7, 5},
        DecodeCase{"LocalMapWins",
                   {4, 3, colours(4), {with(frame(0, 0, 4, 3), [](Image& i) { i.localMap = colours(8, 3); })}},
                   PixelFormat::Indexed8,
                   4,
                   3},
        DecodeCase{"Interlaced",
                   {5, 19, colours(16), {with(frame(0, 0, 5, 19), [](Image& i) { i.interlace = true; })}},
                   PixelFormat::Indexed8,
                   5,
                   19},
        DecodeCase{"TransparentIndex",
                   {6, 4, colours(4), {with(frame(0, 0, 6, 4), [](Image& i) { i.transparent = 2; })}},
                   PixelFormat::Indexed8,
                   6,
                   4},
        DecodeCase{"SmallFrameAtOffset", {9, 7, colours(4), {frame(3, 2, 4, 3)}}, PixelFormat::Indexed8, 9, 7},
        DecodeCase{"OffsetFrameWithTransparentIndex",
                   {9, 7, colours(256), {with(frame(3, 2, 4, 3), [](Image& i) { i.transparent = 5; })}},
                   PixelFormat::Indexed8,
                   9,
                   7},
        DecodeCase{"OffsetFrameFullMapGoesRgba", {9, 7, colours(256), {frame(3, 2, 4, 3)}}, PixelFormat::Rgba8, 9, 7},
        DecodeCase{"FrameOutgrowsScreen", {4, 4, colours(4), {frame(2, 3, 5, 3)}}, PixelFormat::Indexed8, 7, 6},
        DecodeCase{"ZeroScreenTakesFrame", {0, 0, colours(4), {frame(3, 3, 2, 5)}}, PixelFormat::Indexed8, 2, 5},
        DecodeCase{"AnimationGivesFirstFrame",
                   {5,
                    5,
                    colours(16),
                    {frame(0, 0, 5, 5), with(frame(1, 1, 3, 3),
                                             [](Image& i) {
                                                 i.seed = 7;
                                                 i.transparent = 1;
                                             })}},
                   PixelFormat::Indexed8,
                   5,
                   5},
        DecodeCase{"OnePixel", {1, 1, colours(2), {frame(0, 0, 1, 1)}}, PixelFormat::Indexed8, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifDecodeChoices, NoColourMapGivesGreyRampOverUsedIndices)
{
    GifFile file{3, 2, {}, {frame(0, 0, 3, 2)}};
    // Only indices 0 and 1 are used with two colours' worth of pattern.
    file.globalMap = colours(2);
    Bytes bytes = writeGif(file);
    bytes[10] &= 0x7f;                                        // drop the global map flag...
    bytes.erase(bytes.begin() + 13, bytes.begin() + 13 + 6);  // ...and its two entries
    auto decoded = imaging::gif::decode(bytes, DecodeLimits{});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& b = decoded->bitmap;
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) {
            const auto want = std::uint16_t(patternIndex(file.images[0], int(x), int(y), 2) ? 65535 : 0);
            EXPECT_EQ(pixelAt(b, x, y), (testsupport::Rgba16{want, want, want, 65535}));
        }
}

TEST(GifDecodeChoices, MissingTrailerStillDecodes)
{
    Bytes bytes = writeGif(GifFile{4, 4, colours(4), {frame(0, 0, 4, 4)}});
    ASSERT_EQ(bytes.back(), ';');
    bytes.pop_back();
    EXPECT_TRUE(imaging::gif::decode(bytes, DecodeLimits{}).ok());
}

// ---- damaged and hostile files ------------------------------------------------------------

struct BadCase {
    const char* name;
    void (*damage)(Bytes&);
    StatusCode expected;
    DecodeLimits limits;
};

// Offset of the image descriptor in a file from goodFile(): 13-byte header, 4-entry map.
constexpr std::size_t kDescriptor = 13 + 12;

Bytes goodFile() { return writeGif(GifFile{20, 20, colours(4), {frame(0, 0, 20, 20)}}); }

// Shortens b to n bytes (erase, since GCC warns falsely about resize here under sanitizers).
void cut(Bytes& b, std::size_t n)
{
    if (n < b.size()) b.erase(b.begin() + std::ptrdiff_t(n), b.end());
}

void put16(Bytes& b, std::size_t at, int v)
{
    b[at] = std::uint8_t(v & 0xff);
    b[at + 1] = std::uint8_t(v >> 8);
}

class GifDecodeFails : public ::testing::TestWithParam<BadCase> {};

TEST_P(GifDecodeFails, WithStatus)
{
    Bytes bytes = goodFile();
    ASSERT_EQ(bytes[kDescriptor], ',');
    GetParam().damage(bytes);
    auto decoded = imaging::gif::decode(bytes, GetParam().limits);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.code(), GetParam().expected) << decoded.status().message;
}

DecodeLimits tinyLimits()
{
    DecodeLimits l;
    l.maxPixels = 399;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, GifDecodeFails,
    ::testing::Values(
        BadCase{"Empty", [](Bytes& b) { b.clear(); }, StatusCode::Corrupt, {}},
        BadCase{"TruncatedHeader", [](Bytes& b) { cut(b, 9); }, StatusCode::Corrupt, {}},
        BadCase{"TruncatedColourMap", [](Bytes& b) { cut(b, 17); }, StatusCode::Corrupt, {}},
        BadCase{"TruncatedDescriptor", [](Bytes& b) { cut(b, kDescriptor + 5); }, StatusCode::Corrupt, {}},
        BadCase{"TruncatedData",
                [](Bytes& b) { cut(b, kDescriptor + 10 + (b.size() - kDescriptor - 10) / 2); },
                StatusCode::Corrupt,
                {}},
        BadCase{"MissingBlockTerminator", [](Bytes& b) { cut(b, b.size() - 2); }, StatusCode::Corrupt, {}},
        BadCase{"NoImage",
                [](Bytes& b) {
                    cut(b, kDescriptor);
                    b.push_back(';');
                },
                StatusCode::Corrupt,
                {}},
        BadCase{"UnknownRecord", [](Bytes& b) { b[kDescriptor] = 0x55; }, StatusCode::Corrupt, {}},
        BadCase{"ZeroWidthFrame", [](Bytes& b) { put16(b, kDescriptor + 5, 0); }, StatusCode::Corrupt, {}},
        BadCase{"ZeroHeightFrame", [](Bytes& b) { put16(b, kDescriptor + 7, 0); }, StatusCode::Corrupt, {}},
        BadCase{"LzwCodeSizeOverEight", [](Bytes& b) { b[kDescriptor + 10] = 12; }, StatusCode::Corrupt, {}},
        BadCase{"HugeScreen", [](Bytes& b) { put16(b, 6, 65535), put16(b, 8, 65535); }, StatusCode::TooLarge, {}},
        BadCase{"FrameFarOutsideScreen",
                [](Bytes& b) { put16(b, kDescriptor + 1, 65535), put16(b, kDescriptor + 3, 65535); },
                StatusCode::TooLarge,
                {}},
        BadCase{"OverPixelLimit", [](Bytes&) {}, StatusCode::TooLarge, tinyLimits()},
        BadCase{"NotAGif", [](Bytes& b) { std::memcpy(b.data(), "\x89PNG\r\n", 6); }, StatusCode::Unsupported, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- encoder, read back with giflib -------------------------------------------------------

struct Slurped {
    std::string version;
    int mapCount = 0;
    std::vector<GifColorType> map;
    int transparent = -1;
    int extensionBlocks = 0;
    int images = 0;
    std::vector<std::uint8_t> raster;
};

struct ReadState {
    const Bytes* bytes;
    std::size_t at = 0;
};

int readInput(GifFileType* gif, GifByteType* out, int n)
{
    auto* s = static_cast<ReadState*>(gif->UserData);
    const std::size_t k = std::min(std::size_t(n), s->bytes->size() - s->at);
    std::memcpy(out, s->bytes->data() + s->at, k);
    s->at += k;
    return int(k);
}

Slurped slurp(const Bytes& bytes)
{
    ReadState state{&bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&state, readInput, &error);
    if (!gif) throw std::runtime_error("DGifOpen failed");
    Slurped s;
    s.version.assign(bytes.begin(), bytes.begin() + 6);
    if (DGifSlurp(gif) == GIF_OK && gif->SColorMap && gif->ImageCount >= 1) {
        s.mapCount = gif->SColorMap->ColorCount;
        s.map.assign(gif->SColorMap->Colors, gif->SColorMap->Colors + s.mapCount);
        GraphicsControlBlock gcb{};
        if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) s.transparent = gcb.TransparentColor;
        s.extensionBlocks = gif->SavedImages[0].ExtensionBlockCount + gif->ExtensionBlockCount;
        s.images = gif->ImageCount;
        const auto& d = gif->SavedImages[0].ImageDesc;
        s.raster.assign(gif->SavedImages[0].RasterBits, gif->SavedImages[0].RasterBits + d.Width * d.Height);
    }
    DGifCloseFile(gif, &error);
    return s;
}

struct EncodeCase {
    unsigned entries;
    std::vector<int> transparentEntries;  // entries given alpha below 128
    int expectedMap;
    int expectedTransparent;
};

class GifEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(GifEncode, RoundTripsThroughGiflib)
{
    const EncodeCase& c = GetParam();
    Bitmap frame = testsupport::makePattern(13, 7, PixelFormat::Indexed8, c.entries);
    if (c.entries > 1) frame.palette[1].a = 200;  // mostly opaque entries stay opaque
    std::uint8_t alpha = 0;
    for (int i : c.transparentEntries) frame.palette[std::size_t(i)].a = alpha, alpha = 100;  // 0, then partial

    auto bytes = imaging::gif::encode(frame);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message;
    const Slurped s = slurp(bytes.value());
    EXPECT_EQ(s.version, c.expectedTransparent >= 0 ? "GIF89a" : "GIF87a");
    EXPECT_EQ(s.images, 1);
    EXPECT_EQ(s.extensionBlocks, c.expectedTransparent >= 0 ? 1 : 0);  // no loop, no comment
    ASSERT_EQ(s.mapCount, c.expectedMap);
    for (unsigned i = 0; i < c.entries; ++i) {
        EXPECT_EQ(s.map[i].Red, frame.palette[i].r);
        EXPECT_EQ(s.map[i].Green, frame.palette[i].g);
        EXPECT_EQ(s.map[i].Blue, frame.palette[i].b);
    }
    EXPECT_EQ(s.transparent, c.expectedTransparent);
    ASSERT_EQ(s.raster.size(), std::size_t(13 * 7));
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 13; ++x) {
            const std::uint8_t index = frame.row(y)[x];
            const bool clear = frame.palette[index].a < 128;
            EXPECT_EQ(s.raster[y * 13 + x], clear ? c.expectedTransparent : index) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Palettes, GifEncode,
                         ::testing::Values(EncodeCase{1, {}, 2, -1}, EncodeCase{2, {}, 2, -1}, EncodeCase{3, {}, 4, -1},
                                           EncodeCase{5, {}, 8, -1}, EncodeCase{17, {3}, 32, 3},
                                           EncodeCase{129, {}, 256, -1}, EncodeCase{256, {255}, 256, 255},
                                           EncodeCase{16, {6, 2, 11}, 16, 2}));

TEST(GifEncodeChecks, AcceptsIndexedWithPaletteAlphaOnly)
{
    const auto accepted = imaging::gif::acceptedFormats();
    EXPECT_TRUE(accepted.contains(PixelFormat::Indexed8));
    EXPECT_TRUE(accepted.paletteAlpha());
    EXPECT_FALSE(accepted.contains(PixelFormat::Rgb8));
    EXPECT_FALSE(accepted.contains(PixelFormat::Rgba8));
}

TEST(GifEncodeChecks, RefusesWhatItCannotWrite)
{
    Bitmap rgb = testsupport::makePattern(4, 4, PixelFormat::Rgb8);
    EXPECT_EQ(imaging::gif::encode(rgb).code(), StatusCode::EncodeFailed);
    Bitmap outside = testsupport::makePattern(4, 4, PixelFormat::Indexed8, 8);
    outside.palette.resize(5);  // the pattern uses indices up to 7
    EXPECT_EQ(imaging::gif::encode(outside).code(), StatusCode::EncodeFailed);
    Bitmap none = testsupport::makePattern(4, 4, PixelFormat::Indexed8, 8);
    none.palette.clear();
    EXPECT_EQ(imaging::gif::encode(none).code(), StatusCode::EncodeFailed);
}

TEST(GifEncodeChecks, OwnDecoderReadsOwnOutput)
{
    Bitmap frame = testsupport::makePattern(31, 17, PixelFormat::Indexed8, 40);
    frame.palette[4].a = 0;
    auto bytes = imaging::gif::encode(frame);
    ASSERT_TRUE(bytes.ok());
    auto back = imaging::gif::decode(bytes.value(), DecodeLimits{});
    ASSERT_TRUE(back.ok()) << back.status().message;
    EXPECT_EQ(testsupport::maxDifference(back->bitmap, frame), 0u);
}

// ---- Our LZW decoder against giflib's ---------------------------------------------------

GifFile fastFixture(int count, int width, int height, int noise, bool interlace, int left = 0, int top = 0)
{
    GifFile f;
    f.screenWidth = left + width + (left ? 3 : 0);
    f.screenHeight = top + height;
    f.globalMap = colours(count);
    Image image;
    image.left = left, image.top = top, image.width = width, image.height = height;
    image.interlace = interlace, image.noise = noise, image.seed = count;
    f.images.push_back(image);
    return f;
}

struct FastCase {
    const char* name;
    GifFile file;
};

std::vector<FastCase> fastCases()
{
    return {
        // Two colours alternating: strings that repeat themselves (a code used as it is defined).
        {"two colours", fastFixture(2, 37, 23, 0, false)},
        {"four colours, noisy", fastFixture(4, 61, 40, 3, false)},
        {"sixteen colours, noisy, interlaced", fastFixture(16, 50, 33, 7, true)},
        // Large enough that the table fills, codes reach 12 bits and the encoder clears it.
        {"256 colours, noisy, large", fastFixture(256, 300, 220, 60, false)},
        {"256 colours, regular, large", fastFixture(256, 320, 200, 0, false)},
        {"frame inside a larger screen", fastFixture(32, 40, 30, 5, false, 7, 4)},
        {"one pixel", fastFixture(2, 1, 1, 0, false)},
    };
}

void expectSameFrame(const imaging::Result<imaging::Frame>& fast, const imaging::Result<imaging::Frame>& plain)
{
    ASSERT_EQ(bool(fast), bool(plain));
    if (!plain) {
        EXPECT_EQ(fast.code(), plain.code());
        return;
    }
    ASSERT_EQ(fast->bitmap.format(), plain->bitmap.format());
    ASSERT_EQ(fast->bitmap.width(), plain->bitmap.width());
    ASSERT_EQ(fast->bitmap.height(), plain->bitmap.height());
    EXPECT_EQ(std::memcmp(fast->bitmap.data(), plain->bitmap.data(), plain->bitmap.byteSize()), 0);
    EXPECT_EQ(fast->bitmap.palette, plain->bitmap.palette);
}

class GifFastPath : public ::testing::TestWithParam<FastCase> {};

// The fixtures have a global map and no extension, so the image data's place is known.
TEST_P(GifFastPath, DecodesTheWrittenIndices)
{
    const GifFile& file = GetParam().file;
    const Bytes bytes = writeGif(file);
    const Image& image = file.images[0];
    const std::size_t mapBytes = 3 * Map(file.globalMap).entries.size();
    const std::size_t dataStart = 13 + mapBytes + 10 + 1;
    const int minCodeSize = bytes[dataStart - 1];
    std::vector<std::uint8_t> pixels(std::size_t(image.width) * std::size_t(image.height));
    ASSERT_TRUE(imaging::gif::decodeLzw(bytes, dataStart, minCodeSize, pixels.data(), pixels.size()));
    // In file order: interlaced rows come pass by pass.
    std::vector<int> order;
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < (image.interlace ? 4 : 1); ++p)
        for (int y = image.interlace ? start[p] : 0; y < image.height; y += image.interlace ? step[p] : 1)
            order.push_back(y);
    for (std::size_t row = 0; row < order.size(); ++row)
        for (int x = 0; x < image.width; ++x)
            ASSERT_EQ(pixels[row * std::size_t(image.width) + std::size_t(x)],
                      patternIndex(image, x, order[row], int(file.globalMap.size())))
                << "row " << order[row] << " x " << x;
    // One pixel more than the data holds: the image ends first.
    std::vector<std::uint8_t> more(pixels.size() + 1);
    EXPECT_FALSE(imaging::gif::decodeLzw(bytes, dataStart, minCodeSize, more.data(), more.size()));
}

TEST_P(GifFastPath, GivesGiflibsFrame)
{
    const Bytes bytes = writeGif(GetParam().file);
    expectSameFrame(imaging::gif::decode(bytes, {}, imaging::gif::DecodePath::Fast),
                    imaging::gif::decode(bytes, {}, imaging::gif::DecodePath::GiflibOnly));
}

// Damage anywhere, and the file cut anywhere, ends the same way on both paths.
TEST_P(GifFastPath, DamageEndsAsWithGiflib)
{
    const Bytes bytes = writeGif(GetParam().file);
    for (std::size_t at = 6; at < bytes.size(); at += std::max<std::size_t>(1, bytes.size() / 60)) {
        for (std::uint8_t flip : {std::uint8_t(0x01), std::uint8_t(0x5a), std::uint8_t(0xff)}) {
            Bytes damaged = bytes;
            damaged[at] ^= flip;
            SCOPED_TRACE("byte " + std::to_string(at) + " flipped by " + std::to_string(flip));
            expectSameFrame(imaging::gif::decode(damaged, {}, imaging::gif::DecodePath::Fast),
                            imaging::gif::decode(damaged, {}, imaging::gif::DecodePath::GiflibOnly));
        }
        const Bytes cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(at));
        SCOPED_TRACE("cut at " + std::to_string(at));
        expectSameFrame(imaging::gif::decode(cut, {}, imaging::gif::DecodePath::Fast),
                        imaging::gif::decode(cut, {}, imaging::gif::DecodePath::GiflibOnly));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, GifFastPath, ::testing::ValuesIn(fastCases()), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// Streams made by hand, with what an encoder may do and giflib takes: a clear code partway,
// codes after the last pixel, no end code at all.
TEST(GifFastPathStreams, ClearCodesAndTrailingCodes)
{
    // Minimum code size 2: clear 4, end 5, codes of 3 bits until the table reaches 8.
    const auto stream = [](std::initializer_list<unsigned> codes, unsigned bits) {
        Bytes data;
        std::uint32_t acc = 0;
        unsigned n = 0;
        for (unsigned c : codes) {
            acc |= c << n;
            n += bits;
            while (n >= 8) data.push_back(std::uint8_t(acc)), acc >>= 8, n -= 8;
        }
        if (n) data.push_back(std::uint8_t(acc));
        Bytes file;
        file.reserve(data.size() + 2);
        file.push_back(std::uint8_t(data.size()));
        file.insert(file.end(), data.begin(), data.end());
        file.push_back(0);
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::uint8_t> pixels;  // empty: must fail
    };
    const Case cases[] = {
        {"literals then end", stream({4, 1, 2, 3, 5}, 3), {1, 2, 3}},
        {"a code used as it is defined", stream({4, 1, 6, 5}, 3), {1, 1, 1}},
        {"clear partway", stream({4, 1, 2, 4, 3, 3, 5}, 3), {1, 2, 3, 3}},
        {"codes after the last pixel", stream({4, 1, 2, 3, 6, 7}, 3), {1, 2}},
        {"no end code", stream({4, 2, 2}, 3), {2, 2}},
        {"a code past the table", stream({4, 1, 7, 5}, 3), {}},
        {"end code before the last pixel", stream({4, 1, 5}, 3), {}},
        {"first code after a clear not a literal", stream({4, 6, 5}, 3), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t count = c.pixels.empty() ? 3 : c.pixels.size();
        std::vector<std::uint8_t> out(count);
        const bool ok = imaging::gif::decodeLzw(c.file, 0, 2, out.data(), out.size());
        EXPECT_EQ(ok, !c.pixels.empty());
        if (ok) {
            EXPECT_EQ(out, c.pixels);
        }
    }
    // Sub-blocks that run past the end of the file, and code sizes outside 2 to 8.
    Bytes cut = stream({4, 1, 2, 3, 5}, 3);
    cut.pop_back();
    std::vector<std::uint8_t> out(3);
    EXPECT_FALSE(imaging::gif::decodeLzw(cut, 0, 2, out.data(), out.size()));
    EXPECT_FALSE(imaging::gif::decodeLzw(stream({4, 1, 2, 3, 5}, 3), 0, 1, out.data(), out.size()));
    EXPECT_FALSE(imaging::gif::decodeLzw(stream({4, 1, 2, 3, 5}, 3), 0, 9, out.data(), out.size()));
}

}  // namespace
