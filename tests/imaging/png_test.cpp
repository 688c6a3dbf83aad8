#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <png.h>

#include "imaging/formats/png.h"
#include "support/fail_cases.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::makePattern;
using testsupport::maxDifference;

namespace {

using testsupport::expectEachFails;

// ---- Fixtures written with libpng ----------------------------------------------------------

struct PngLayout {
    int colorType;
    int depth;
    bool interlaced = false;
    bool trns = false;
};

constexpr std::uint32_t kW = 13, kH = 11;  // odd sizes: partial bytes and empty Adam7 passes

int channels(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// The sample a fixture stores at (x, y, channel): varied, within the bit depth.
unsigned sampleAt(const PngLayout& s, std::uint32_t x, std::uint32_t y, int c)
{
    if (s.depth == 16) return (x * 2011 + y * 977 + unsigned(c) * 4099 + 300) & 0xffff;
    return (x * 7 + y * 13 + unsigned(c) * 31) % (1u << s.depth);
}

png_color paletteColor(unsigned i) { return {png_byte(i * 3), png_byte(255 - i), png_byte(i * 11 + 5)}; }
png_byte paletteAlpha(unsigned i) { return png_byte(i * 40 + 10); }  // for the first five entries
constexpr int kPaletteAlphaCount = 5;

void onWriteData(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
void onFlush(png_structp) {}

Bytes writePng(const PngLayout& s)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const int n = channels(s.colorType);
    const std::size_t rowBytes = (std::size_t(kW) * n * s.depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(kH, std::vector<png_byte>(rowBytes, 0));
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x)
            for (int c = 0; c < n; ++c) {
                const unsigned v = sampleAt(s, x, y, c);
                const std::size_t i = std::size_t(x) * n + c;
                if (s.depth == 16) {
                    rows[y][2 * i] = png_byte(v >> 8);
                    rows[y][2 * i + 1] = png_byte(v);
                } else {
                    const std::size_t bit = i * s.depth;
                    rows[y][bit / 8] |= png_byte(v << (8 - s.depth - bit % 8));
                }
            }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());

    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the fixture";
        return {};
    }
    png_set_write_fn(png, &out, onWriteData, onFlush);
    png_set_IHDR(png, info, kW, kH, s.depth, s.colorType, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    png_byte alphas[kPaletteAlphaCount];
    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (unsigned i = 0; i < (1u << s.depth); ++i) palette[i] = paletteColor(i);
        png_set_PLTE(png, info, palette, 1 << s.depth);
        for (unsigned i = 0; i < kPaletteAlphaCount; ++i) alphas[i] = paletteAlpha(i);
        if (s.trns) png_set_tRNS(png, info, alphas, kPaletteAlphaCount, nullptr);
    } else if (s.trns) {
        // The colour of pixel (2, 1) is the transparent one.
        png_color_16 key{};
        key.gray = png_uint_16(sampleAt(s, 2, 1, 0));
        key.red = png_uint_16(sampleAt(s, 2, 1, 0));
        key.green = png_uint_16(sampleAt(s, 2, 1, 1));
        key.blue = png_uint_16(sampleAt(s, 2, 1, 2));
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_set_gAMA(png, info, 0.45455);  // an ancillary chunk the decoder must pass over
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- Chunk-level helpers -------------------------------------------------------------------

struct Chunk {
    std::string type;
    std::size_t offset;  // of the length field
    std::uint32_t length;
};

std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::vector<Chunk> chunksOf(const Bytes& file)
{
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = be32(file, at);
        chunks.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8), at, length});
        at += 12 + std::size_t(length);
    }
    return chunks;
}

Bytes makeChunk(const char* type, const Bytes& data)
{
    Bytes c(12 + data.size());
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) c[at + i] = png_byte(v >> (24 - 8 * i));
    };
    put32(0, std::uint32_t(data.size()));
    std::memcpy(c.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), c.begin() + 8);
    put32(8 + data.size(), libdeflate_crc32(0, c.data() + 4, data.size() + 4));
    return c;
}

const Chunk& findChunk(const std::vector<Chunk>& chunks, const std::string& type)
{
    for (const Chunk& c : chunks)
        if (c.type == type) return c;
    throw std::runtime_error("no " + type + " chunk");
}

// ---- Decoder: every colour type and depth ----------------------------------------------------

struct DecodeCase {
    PngLayout layout;
    PixelFormat expected;
};

std::string caseName(const DecodeCase& c)
{
    static const char* types[] = {"Gray", "?", "Rgb", "Palette", "GrayA", "?", "Rgba"};
    return std::string(types[c.layout.colorType]) + std::to_string(c.layout.depth) + (c.layout.trns ? "Trns" : "") +
           (c.layout.interlaced ? "Adam7" : "");
}

class PngDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PngDecode, GivesTheSamplesWritten)
{
    const DecodeCase c = GetParam();
    const PngLayout& s = c.layout;
    const Bytes file = writePng(s);
    auto decoded = png::decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& b = decoded->bitmap;
    ASSERT_EQ(b.format(), c.expected);
    ASSERT_EQ(b.width(), kW);
    ASSERT_EQ(b.height(), kH);
    EXPECT_EQ(decoded->orientation, 1);

    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
        ASSERT_EQ(b.palette.size(), 1u << s.depth);
        for (unsigned i = 0; i < b.palette.size(); ++i) {
            const png_color e = paletteColor(i);
            const std::uint8_t a = s.trns && i < kPaletteAlphaCount ? paletteAlpha(i) : 255;
            EXPECT_EQ(b.palette[i], (Rgba{e.red, e.green, e.blue, a})) << "entry " << i;
        }
    }

    const int n = channels(s.colorType);
    const unsigned maxValue = (1u << s.depth) - 1;
    const bool keyed = s.trns && s.colorType != PNG_COLOR_TYPE_PALETTE;
    unsigned transparent = 0;
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const int outN = channelCount(b.format());
            bool isKey = keyed;
            for (int ch = 0; ch < n; ++ch) {
                const unsigned v = sampleAt(s, x, y, ch);
                isKey = isKey && v == sampleAt(s, 2, 1, ch);
                // Indices stay as they are; grey below 8 bits spreads over 0..255.
                const unsigned want = s.colorType == PNG_COLOR_TYPE_PALETTE || s.depth >= 8 ? v : v * 255 / maxValue;
                const unsigned got =
                    is16Bit(b.format()) ? b.rowAs<std::uint16_t>(y)[x * outN + ch] : b.row(y)[x * outN + ch];
                ASSERT_EQ(got, want) << "channel " << ch;
            }
            if (keyed) {
                const unsigned alpha =
                    is16Bit(b.format()) ? b.rowAs<std::uint16_t>(y)[x * outN + n] : b.row(y)[x * outN + n];
                ASSERT_EQ(alpha, isKey ? 0u : (is16Bit(b.format()) ? 65535u : 255u));
                transparent += isKey;
            }
        }
    if (keyed) {
        EXPECT_GT(transparent, 0u);
    }
}

std::vector<DecodeCase> decodeCases()
{
    using P = PixelFormat;
    const DecodeCase base[] = {
        {{PNG_COLOR_TYPE_GRAY, 1}, P::Gray8},
        {{PNG_COLOR_TYPE_GRAY, 2}, P::Gray8},
        {{PNG_COLOR_TYPE_GRAY, 4}, P::Gray8},
        {{PNG_COLOR_TYPE_GRAY, 8}, P::Gray8},
        {{PNG_COLOR_TYPE_GRAY, 16}, P::Gray16},
        {{PNG_COLOR_TYPE_RGB, 8}, P::Rgb8},
        {{PNG_COLOR_TYPE_RGB, 16}, P::Rgb16},
        {{PNG_COLOR_TYPE_PALETTE, 1}, P::Indexed8},
        {{PNG_COLOR_TYPE_PALETTE, 2}, P::Indexed8},
        {{PNG_COLOR_TYPE_PALETTE, 4}, P::Indexed8},
        {{PNG_COLOR_TYPE_PALETTE, 8}, P::Indexed8},
        {{PNG_COLOR_TYPE_GRAY_ALPHA, 8}, P::GrayA8},
        {{PNG_COLOR_TYPE_GRAY_ALPHA, 16}, P::GrayA16},
        {{PNG_COLOR_TYPE_RGB_ALPHA, 8}, P::Rgba8},
        {{PNG_COLOR_TYPE_RGB_ALPHA, 16}, P::Rgba16},
        {{PNG_COLOR_TYPE_GRAY, 2, false, true}, P::GrayA8},
        {{PNG_COLOR_TYPE_GRAY, 8, false, true}, P::GrayA8},
        {{PNG_COLOR_TYPE_GRAY, 16, false, true}, P::GrayA16},
        {{PNG_COLOR_TYPE_RGB, 8, false, true}, P::Rgba8},
        {{PNG_COLOR_TYPE_RGB, 16, false, true}, P::Rgba16},
        {{PNG_COLOR_TYPE_PALETTE, 4, false, true}, P::Indexed8},
        {{PNG_COLOR_TYPE_PALETTE, 8, false, true}, P::Indexed8},
    };
    std::vector<DecodeCase> all;
    for (DecodeCase c : base) {
        all.push_back(c);
        c.layout.interlaced = true;
        all.push_back(c);
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return caseName(info.param); });

TEST(PngDecodeApng, GivesTheDefaultImage)
{
    // An APNG whose default image is the IDAT one, followed by a second frame in fdAT.
    const Bytes still = writePng({PNG_COLOR_TYPE_RGB, 8});
    const auto chunks = chunksOf(still);
    const Chunk& idat = findChunk(chunks, "IDAT");
    const Bytes actl = {0, 0, 0, 2, 0, 0, 0, 0};
    Bytes fctl(26, 0);
    fctl[7] = kW, fctl[11] = kH, fctl[21] = 1;
    Bytes fdat = {0, 0, 0, 2};  // sequence number, then a stream that is not this image's
    const Bytes other = writePng({PNG_COLOR_TYPE_RGB, 8, true});
    const auto otherChunks = chunksOf(other);
    const Chunk& otherIdat = findChunk(otherChunks, "IDAT");
    fdat.insert(fdat.end(), other.begin() + otherIdat.offset + 8,
                other.begin() + otherIdat.offset + 8 + otherIdat.length);

    const std::size_t afterIhdr = 8 + 25;
    Bytes apng(still.begin(), still.begin() + afterIhdr);
    for (const Bytes& c : {makeChunk("acTL", actl), makeChunk("fcTL", fctl)})
        apng.insert(apng.end(), c.begin(), c.end());
    apng.insert(apng.end(), still.begin() + afterIhdr, still.begin() + idat.offset + 12 + idat.length);
    const Bytes fdatChunk = makeChunk("fdAT", fdat);
    apng.insert(apng.end(), fdatChunk.begin(), fdatChunk.end());
    apng.insert(apng.end(), still.begin() + idat.offset + 12 + idat.length, still.end());

    auto fromApng = png::decode(apng, {});
    auto fromStill = png::decode(still, {});
    ASSERT_TRUE(fromApng.ok()) << fromApng.status().message;
    ASSERT_TRUE(fromStill.ok());
    EXPECT_EQ(maxDifference(fromApng->bitmap, fromStill->bitmap), 0u);
}

TEST(PngDecodePalette, IndexPastThePaletteIsCoveredByAnOpaqueEntry)
{
    // A 2-bit palette file with only two PLTE entries whose pixels use all four indices.
    Bytes file = writePng({PNG_COLOR_TYPE_PALETTE, 2});
    const auto chunks = chunksOf(file);
    const Chunk& plte = findChunk(chunks, "PLTE");
    const Bytes shortPlte =
        makeChunk("PLTE", Bytes(file.begin() + plte.offset + 8, file.begin() + plte.offset + 8 + 6));
    Bytes damaged(file.begin(), file.begin() + plte.offset);
    damaged.insert(damaged.end(), shortPlte.begin(), shortPlte.end());
    damaged.insert(damaged.end(), file.begin() + plte.offset + 12 + plte.length, file.end());

    auto decoded = png::decode(damaged, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    ASSERT_EQ(decoded->bitmap.palette.size(), 4u);
    EXPECT_EQ(decoded->bitmap.palette[3], (Rgba{0, 0, 0, 255}));
}

// ---- Decoder: files that must fail -------------------------------------------------------------

Bytes withByteFlipped(Bytes b, std::size_t at)
{
    b[at] ^= 0x40;
    return b;
}

Bytes withIhdrSize(const Bytes& file, std::uint32_t w, std::uint32_t h)
{
    Bytes ihdr(file.begin() + 16, file.begin() + 29);
    for (int i = 0; i < 4; ++i) ihdr[i] = png_byte(w >> (24 - 8 * i)), ihdr[4 + i] = png_byte(h >> (24 - 8 * i));
    Bytes out(file.begin(), file.begin() + 8);
    const Bytes chunk = makeChunk("IHDR", ihdr);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), file.begin() + 33, file.end());
    return out;
}

TEST(PngDecodeFailures, DamagedTruncatedAndOversizedFilesGiveAStatus)
{
    const Bytes good = writePng({PNG_COLOR_TYPE_RGB, 8});
    ASSERT_TRUE(png::decode(good, {}).ok());
    const auto chunks = chunksOf(good);
    const Chunk& idat = findChunk(chunks, "IDAT");
    const Chunk& iend = findChunk(chunks, "IEND");

    DecodeLimits small;
    small.maxPixels = kW * kH - 1;
    DecodeLimits fewBytes;
    fewBytes.maxBytes = std::size_t(kW) * kH * 3 - 1;  // enough pixels, but not the bytes for Rgb8

    expectEachFails(
        {
            {"cut inside IDAT", Bytes(good.begin(), good.begin() + idat.offset + 8 + idat.length / 2),
             StatusCode::Corrupt},
            {"cut before IEND", Bytes(good.begin(), good.begin() + iend.offset), StatusCode::Corrupt},
            {"cut inside IHDR", Bytes(good.begin(), good.begin() + 20), StatusCode::Corrupt},
            {"bad CRC in IDAT", withByteFlipped(good, idat.offset + 8 + idat.length / 2), StatusCode::Corrupt},
            {"bad CRC in IHDR", withByteFlipped(good, 8 + 8 + 9), StatusCode::Corrupt},
            {"zero width", withIhdrSize(good, 0, kH), StatusCode::Corrupt},
            {"zero height", withIhdrSize(good, kW, 0), StatusCode::Corrupt},
            {"over the pixel limit", good, StatusCode::TooLarge, small},
            {"over the byte limit", good, StatusCode::TooLarge, fewBytes},
            {"header claims 2^31-1 square", withIhdrSize(good, 0x7fffffff, 0x7fffffff), StatusCode::TooLarge},
            {"header claims more rows than the data holds", withIhdrSize(good, kW, kH * 40), StatusCode::Corrupt},
            {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, StatusCode::Unsupported},
            {"empty", {}, StatusCode::Unsupported},
        },
        [](ByteView b, const DecodeLimits& l) { return png::decode(b, l); });
}

// ---- Encoder ----------------------------------------------------------------------------------

// A file as libpng reads it with no transforms but packing: samples as stored (16 bits
// big-endian), one palette index per byte.
struct ReadBack {
    int colorType = -1, depth = 0, interlace = -1;
    std::uint32_t width = 0, height = 0;
    std::vector<Bytes> rows;
    std::vector<png_color> palette;
    Bytes trns;
};

struct ReadSource {
    const Bytes* bytes;
    std::size_t at = 0;
};

void onReadData(png_structp png, png_bytep out, png_size_t size)
{
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    if (size > src->bytes->size() - src->at) png_error(png, "truncated");
    std::memcpy(out, src->bytes->data() + src->at, size);
    src->at += size;
}

bool readBack(const Bytes& file, ReadBack& r)
{
    ReadSource src{&file};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, onReadData);
    png_read_info(png, info);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.colorType = png_get_color_type(png, info);
    r.depth = png_get_bit_depth(png, info);
    r.interlace = png_get_interlace_type(png, info);
    png_colorp colors = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colors, &count)) r.palette.assign(colors, colors + count);
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) && alpha) r.trns.assign(alpha, alpha + alphaCount);
    if (r.colorType == PNG_COLOR_TYPE_PALETTE) png_set_packing(png);
    png_read_update_info(png, info);
    r.rows.assign(r.height, Bytes(png_get_rowbytes(png, info)));
    for (auto& row : r.rows) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

struct EncodeCase {
    const char* name;
    PixelFormat format;
    unsigned paletteSize;
    unsigned transparentEntries;  // how many leading palette entries get alpha below 255
    int colorType, depth;
};

class PngEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PngEncode, RoundTripsExactlyWithOnlyCriticalChunks)
{
    const EncodeCase c = GetParam();
    Bitmap frame = makePattern(61, 17, c.format, c.paletteSize);
    for (unsigned i = 0; i < c.transparentEntries; ++i) frame.palette[i].a = std::uint8_t(i * 70);
    ASSERT_TRUE(png::acceptedFormats().contains(c.format));

    auto encoded = png::encode(frame);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message;
    const Bytes& file = encoded.value();

    std::vector<std::string> types;
    for (const Chunk& chunk : chunksOf(file))
        if (types.empty() || types.back() != chunk.type) types.push_back(chunk.type);
    std::vector<std::string> expected = {"IHDR"};
    if (c.format == PixelFormat::Indexed8) expected.push_back("PLTE");
    if (c.transparentEntries) expected.push_back("tRNS");
    expected.insert(expected.end(), {"IDAT", "IEND"});
    EXPECT_EQ(types, expected);

    ReadBack r;
    ASSERT_TRUE(readBack(file, r));
    EXPECT_EQ(r.colorType, c.colorType);
    EXPECT_EQ(r.depth, c.depth);  // indices packed as tight as the palette allows
    EXPECT_EQ(r.interlace, PNG_INTERLACE_NONE);
    ASSERT_EQ(r.width, frame.width());
    ASSERT_EQ(r.height, frame.height());

    const std::size_t samples = std::size_t(frame.width()) * channelCount(frame.format());
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned want = is16Bit(frame.format()) ? frame.rowAs<std::uint16_t>(y)[i] : frame.row(y)[i];
            const unsigned got = c.depth == 16 ? unsigned(r.rows[y][2 * i]) << 8 | r.rows[y][2 * i + 1] : r.rows[y][i];
            ASSERT_EQ(got, want) << "row " << y << " sample " << i;
        }
    if (c.format == PixelFormat::Indexed8) {
        ASSERT_EQ(r.palette.size(), frame.palette.size());
        for (std::size_t i = 0; i < r.palette.size(); ++i) {
            const Rgba& e = frame.palette[i];
            EXPECT_EQ((Rgba{r.palette[i].red, r.palette[i].green, r.palette[i].blue, e.a}), e) << "entry " << i;
        }
        // tRNS ends at the last entry that is not opaque.
        ASSERT_EQ(r.trns.size(), c.transparentEntries);
        for (std::size_t i = 0; i < r.trns.size(); ++i) EXPECT_EQ(r.trns[i], frame.palette[i].a);
    }

    auto decoded = png::decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->bitmap.format(), frame.format());
    EXPECT_EQ(maxDifference(decoded->bitmap, frame), 0u);
    EXPECT_EQ(decoded->bitmap.palette, frame.palette);
}

using P = PixelFormat;
INSTANTIATE_TEST_SUITE_P(Formats, PngEncode,
                         ::testing::Values(EncodeCase{"Gray8", P::Gray8, 0, 0, PNG_COLOR_TYPE_GRAY, 8},
                                           EncodeCase{"Gray16", P::Gray16, 0, 0, PNG_COLOR_TYPE_GRAY, 16},
                                           EncodeCase{"GrayA8", P::GrayA8, 0, 0, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                                           EncodeCase{"GrayA16", P::GrayA16, 0, 0, PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                                           EncodeCase{"Rgb8", P::Rgb8, 0, 0, PNG_COLOR_TYPE_RGB, 8},
                                           EncodeCase{"Rgba8", P::Rgba8, 0, 0, PNG_COLOR_TYPE_RGB_ALPHA, 8},
                                           EncodeCase{"Rgb16", P::Rgb16, 0, 0, PNG_COLOR_TYPE_RGB, 16},
                                           EncodeCase{"Rgba16", P::Rgba16, 0, 0, PNG_COLOR_TYPE_RGB_ALPHA, 16},
                                           EncodeCase{"Palette2", P::Indexed8, 2, 0, PNG_COLOR_TYPE_PALETTE, 1},
                                           EncodeCase{"Palette3", P::Indexed8, 3, 0, PNG_COLOR_TYPE_PALETTE, 2},
                                           EncodeCase{"Palette16", P::Indexed8, 16, 0, PNG_COLOR_TYPE_PALETTE, 4},
                                           EncodeCase{"Palette17", P::Indexed8, 17, 0, PNG_COLOR_TYPE_PALETTE, 8},
                                           EncodeCase{"Palette256", P::Indexed8, 256, 0, PNG_COLOR_TYPE_PALETTE, 8},
                                           EncodeCase{"Palette16Alpha", P::Indexed8, 16, 3, PNG_COLOR_TYPE_PALETTE, 4},
                                           EncodeCase{"Palette4Alpha", P::Indexed8, 4, 1, PNG_COLOR_TYPE_PALETTE, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngEncodeLarge, IncompressibleFrameSpansSeveralIdatChunks)
{
    Bitmap frame = Bitmap::create(800, 600, PixelFormat::Rgba8).value();
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < frame.byteSize(); ++i) {
        state = state * 1664525u + 1013904223u;
        frame.data()[i] = std::uint8_t(state >> 24);
    }
    auto encoded = png::encode(frame);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message;
    unsigned idats = 0;
    for (const Chunk& chunk : chunksOf(encoded.value())) idats += chunk.type == "IDAT";
    EXPECT_GT(idats, 1u);
    auto decoded = png::decode(encoded.value(), {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(maxDifference(decoded->bitmap, frame), 0u);
}

// A frame of several compressed bands: libpng checks the joined stream and its Adler-32.
TEST(PngEncodeLarge, TallFrameOfManyBandsReadsBackThroughLibpng)
{
    const Bitmap frame = makePattern(700, 1500, PixelFormat::Rgb8, 0);
    auto encoded = png::encode(frame);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message;
    EXPECT_LT(encoded->size(), frame.byteSize() / 4);
    ReadBack r;
    ASSERT_TRUE(readBack(encoded.value(), r));
    ASSERT_EQ(r.height, frame.height());
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        ASSERT_EQ(0, std::memcmp(r.rows[y].data(), frame.row(y), std::size_t(frame.width()) * 3)) << "row " << y;
}

TEST(PngEncodeFailures, InvalidFramesAreRefused)
{
    Bitmap noPalette = makePattern(8, 4, PixelFormat::Indexed8, 4);
    noPalette.palette.clear();
    Bitmap indexOutside = makePattern(8, 4, PixelFormat::Indexed8, 4);
    indexOutside.row(3)[7] = 4;
    Bitmap tooBigPalette = makePattern(8, 4, PixelFormat::Indexed8, 4);
    tooBigPalette.palette.resize(257);

    struct Row {
        const char* name;
        const Bitmap* frame;
    };
    const Bitmap empty;
    const Row rows[] = {{"empty frame", &empty},
                        {"palette frame without a palette", &noPalette},
                        {"index past the palette", &indexOutside},
                        {"palette of 257 entries", &tooBigPalette}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto encoded = png::encode(*row.frame);
        ASSERT_FALSE(encoded.ok());
        EXPECT_EQ(encoded.code(), StatusCode::EncodeFailed);
    }
}

}  // namespace
