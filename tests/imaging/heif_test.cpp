#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <avif/avif.h>
#include <libheif/heif.h>

#include "imaging/container.h"
#include "imaging/formats/heif.h"
#include "imaging/formats/heif_hevc.h"
#include "imaging/support/isolated.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::maxDifference;
using testsupport::pixelAt;

namespace {

struct Fixture {
    heif_compression_format codec;
    PixelFormat format;  // of the frame encoded, and of the frame decoded
    heif_orientation orientation = heif_orientation_normal;
};

heif_error writeTo(heif_context*, const void* data, std::size_t size, void* out)
{
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Smooth enough that coding stays within a level or two of it, with alpha that varies.
Bitmap gradient(std::uint32_t w, std::uint32_t h, PixelFormat format)
{
    Bitmap b = Bitmap::create(w, h, format).value();
    const int n = channelCount(format);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c) {
                const unsigned v = c == 0   ? x * 65535 / w
                                   : c == 1 ? y * 65535 / h
                                   : c == 2 ? 32768
                                            : (x < w / 2 ? 65535 : 24000);
                if (is16Bit(format))
                    b.rowAs<std::uint16_t>(y)[x * n + c] = std::uint16_t(v);
                else
                    b.row(y)[x * n + c] = std::uint8_t(v >> 8);
            }
    return b;
}

// A HEIF or AVIF file of the frame, written by libheif's own encoders (x265, aom) at their
// lossless setting with 4:4:4 chroma, so that only the colour conversion's rounding remains.
// 16-bit frames are stored with their top 10 bits. The colours are described as BT.2020 so
// that the description can be told from a default.
Bytes encode(const Bitmap& frame, heif_compression_format codec, heif_orientation orientation = heif_orientation_normal,
             int quality = -1 /* lossless */, const char* chroma444or420 = "444")
{
    const bool deep = is16Bit(frame.format()), alpha = hasAlphaChannel(frame.format());
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* image = nullptr;
    EXPECT_EQ(heif_image_create(int(frame.width()), int(frame.height()), heif_colorspace_RGB, chroma, &image).code,
              heif_error_Ok);
    EXPECT_EQ(
        heif_image_add_plane(image, heif_channel_interleaved, int(frame.width()), int(frame.height()), deep ? 10 : 8)
            .code,
        heif_error_Ok);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (std::uint32_t y = 0; y < frame.height(); ++y) {
        if (!deep) {
            std::memcpy(plane + y * std::size_t(stride), frame.row(y), frame.stride());
            continue;
        }
        const std::uint16_t* src = frame.rowAs<std::uint16_t>(y);
        auto* dst = reinterpret_cast<std::uint16_t*>(plane + y * std::size_t(stride));
        for (std::size_t i = 0; i < frame.width() * std::size_t(channelCount(frame.format())); ++i)
            dst[i] = src[i] >> 6;
    }

    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    EXPECT_EQ(heif_context_get_encoder_for_format(context, codec, &encoder).code, heif_error_Ok);
    if (quality < 0)
        heif_encoder_set_lossless(encoder, 1);
    else
        heif_encoder_set_lossy_quality(encoder, quality);
    heif_encoder_set_parameter_string(encoder, "chroma", chroma444or420);
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_2020_2_and_2100_0;
    nclx->full_range_flag = 1;
    EXPECT_EQ(heif_image_set_nclx_color_profile(image, nclx).code, heif_error_Ok);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->macOS_compatibility_workaround_no_nclx_profile = 0;  // else HEVC files get no colr box
    options->image_orientation = orientation;
    EXPECT_EQ(heif_context_encode_image(context, image, encoder, options, nullptr).code, heif_error_Ok);
    Bytes out;
    heif_writer writer{1, writeTo};
    EXPECT_EQ(heif_context_write(context, &writer, &out).code, heif_error_Ok);
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(context);
    return out;
}

Result<Frame> decodeAny(ByteView bytes, const DecodeLimits& limits = {})
{
    return sniff(bytes) == Container::Avif ? avif::decode(bytes, limits) : heif::decode(bytes, limits);
}

// An AVIF picture in a matrix of the YCgCo family: H.273's 8 (YCgCo), 16 (YCgCo-Re, libavif's
// lossless mode) and 17 (YCgCo-Ro).
struct YcgcoFixture {
    const char* name;
    std::uint8_t matrix;
    unsigned depth;  // coded; RGB has two bits fewer with YCgCo-Re, one with YCgCo-Ro
    bool alpha = false;

    unsigned rgbBits() const { return matrix == 16 ? depth - 2 : matrix == 17 ? depth - 1 : depth; }
};

void PrintTo(const YcgcoFixture& f, std::ostream* os) { *os << f.name; }

// The file, written by libavif's own encoder (aom, lossless). libavif 0.11 converts RGB by
// none of these matrices, so the planes are computed here by H.273's equations and handed to
// it as they are; it names the matrix in the file's colour box.
Bytes ycgcoAvif(const YcgcoFixture& f)
{
    constexpr std::uint32_t w = 24, h = 20;
    avifImage* image = avifImageCreate(w, h, f.depth, AVIF_PIXEL_FORMAT_YUV444);
    image->yuvRange = AVIF_RANGE_FULL;
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    image->matrixCoefficients = f.matrix;
    avifImageAllocatePlanes(image, f.alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV);
    const std::int32_t half = 1 << (f.depth - 1), codedTop = (1 << f.depth) - 1, top = (1 << f.rgbBits()) - 1;
    auto put = [&](std::uint8_t* plane, std::uint32_t rowBytes, std::uint32_t x, std::uint32_t y, std::int32_t v) {
        v = std::clamp(v, 0, codedTop);
        if (f.depth > 8)
            reinterpret_cast<std::uint16_t*>(plane + y * rowBytes)[x] = std::uint16_t(v);
        else
            plane[y * rowBytes + x] = std::uint8_t(v);
    };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::int32_t r = std::int32_t(x) * top / (w - 1), g = std::int32_t(y) * top / (h - 1);
            const std::int32_t b = std::int32_t((x * 7 + y * 5) % 16) * top / 15;
            std::int32_t luma, cg, co;
            if (f.matrix == 8) {
                luma = std::int32_t(std::lround((r + 2.0 * g + b) / 4));
                cg = std::int32_t(std::lround((-r + 2.0 * g - b) / 4));
                co = std::int32_t(std::lround((r - b) / 2.0));
            } else {  // the lifting steps of YCgCo-R
                co = r - b;
                const std::int32_t t = b + (co >> 1);
                cg = g - t;
                luma = t + (cg >> 1);
            }
            put(image->yuvPlanes[AVIF_CHAN_Y], image->yuvRowBytes[AVIF_CHAN_Y], x, y, luma);
            put(image->yuvPlanes[AVIF_CHAN_U], image->yuvRowBytes[AVIF_CHAN_U], x, y, cg + half);
            put(image->yuvPlanes[AVIF_CHAN_V], image->yuvRowBytes[AVIF_CHAN_V], x, y, co + half);
            if (f.alpha) put(image->alphaPlane, image->alphaRowBytes, x, y, std::int32_t((x * 37 + y) % codedTop));
        }
    avifEncoder* encoder = avifEncoderCreate();
    encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    avifRWData written = AVIF_DATA_EMPTY;
    EXPECT_EQ(avifEncoderWrite(encoder, image, &written), AVIF_RESULT_OK);
    Bytes out(written.data, written.data + written.size);
    avifRWDataFree(&written);
    avifEncoderDestroy(encoder);
    avifImageDestroy(image);
    return out;
}

class AvifYcgco : public testing::TestWithParam<YcgcoFixture> {};

// libheif 1.15 knows none of these matrices: it converted them as another (BT.601, or
// "unspecified") into green and magenta pictures. It hands out no planes as coded either, so
// they are refused rather than guessed at.
TEST_P(AvifYcgco, IsRefusedNotGuessed)
{
    const YcgcoFixture f = GetParam();
    const Bytes file = ycgcoAvif(f);
    // A sound file all the same: libavif's own decoder reads it, with its matrix.
    avifDecoder* decoder = avifDecoderCreate();
    avifImage* image = avifImageCreate(0, 0, 0, AVIF_PIXEL_FORMAT_NONE);
    ASSERT_EQ(avifDecoderReadMemory(decoder, image, file.data(), file.size()), AVIF_RESULT_OK);
    EXPECT_EQ(image->matrixCoefficients, f.matrix);
    avifImageDestroy(image);
    avifDecoderDestroy(decoder);

    EXPECT_EQ(sniff(file), Container::Avif);
    const auto decoded = avif::decode(file, {});
    EXPECT_EQ(decoded.code(), StatusCode::Unsupported) << (decoded.ok() ? "decoded" : decoded.status().message);
}

INSTANTIATE_TEST_SUITE_P(Matrices, AvifYcgco,
                         testing::Values(YcgcoFixture{"ycgco_re_10bit", 16, 10},
                                         YcgcoFixture{"ycgco_re_12bit_alpha", 16, 12, true},
                                         YcgcoFixture{"ycgco_ro_10bit", 17, 10}, YcgcoFixture{"ycgco_8bit", 8, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

class HeifRoundTrip : public testing::TestWithParam<Fixture> {};

TEST_P(HeifRoundTrip, KeepsSizeLayoutAlphaAndPixels)
{
    const Fixture f = GetParam();
    const Bitmap frame = gradient(19, 11, f.format);  // odd sizes: no chroma or block alignment
    const Bytes file = encode(frame, f.codec);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(sniff(file), f.codec == heif_compression_AV1 ? Container::Avif : Container::Heif);

    auto decoded = decodeAny(file);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->bitmap.format(), f.format);
    EXPECT_EQ(decoded->orientation, 1);
    EXPECT_LE(maxDifference(decoded->bitmap, frame), 2u);
    if (is16Bit(f.format)) {
        // 10 bits spread over 16 by repeating the top bits: full scale stays full scale.
        for (std::uint32_t y = 0; y < frame.height(); ++y)
            for (std::uint32_t x = 0; x < frame.width() * std::uint32_t(channelCount(f.format)); ++x) {
                const unsigned v = decoded->bitmap.rowAs<std::uint16_t>(y)[x];
                ASSERT_EQ(v & 0x3F, v >> 10) << "sample " << x << "," << y;
            }
    }
    // The colour description in the file reaches the frame.
    ASSERT_TRUE(decoded->colour.cicp.has_value());
    EXPECT_EQ(decoded->colour.cicp->primaries, 9);
    EXPECT_TRUE(decoded->colour.cicp->fullRange);
}

// libheif 1.15 cannot write 10-bit AV1 here (it gives aom a profile that aom asserts on), so
// deep AVIF is checked against avifdec on public samples instead; it shares the 16-bit path.
INSTANTIATE_TEST_SUITE_P(Layouts, HeifRoundTrip,
                         testing::Values(Fixture{heif_compression_HEVC, PixelFormat::Rgb8},
                                         Fixture{heif_compression_HEVC, PixelFormat::Rgba8},
                                         Fixture{heif_compression_HEVC, PixelFormat::Rgb16},
                                         Fixture{heif_compression_HEVC, PixelFormat::Rgba16},
                                         Fixture{heif_compression_AV1, PixelFormat::Rgb8},
                                         Fixture{heif_compression_AV1, PixelFormat::Rgba8}));

// The container's rotation and mirroring (irot, imir) give the image as shown; the frame's
// orientation stays 1 so that nothing turns it a second time.
class HeifTransforms : public testing::TestWithParam<std::tuple<heif_compression_format, heif_orientation>> {};

TEST_P(HeifTransforms, AppliesRotationAndMirroringOnce)
{
    const auto [codec, orientation] = GetParam();
    // Eight solid blocks of distinct colours: where each lands shows the turn and the mirror.
    Bitmap frame = Bitmap::create(16, 8, PixelFormat::Rgb8).value();
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) {
            const unsigned block = x / 4 + 4 * (y / 4);
            std::uint8_t* p = frame.row(y) + 3 * x;
            p[0] = std::uint8_t(block & 1 ? 230 : 20);
            p[1] = std::uint8_t(block & 2 ? 230 : 20);
            p[2] = std::uint8_t(block & 4 ? 230 : 20);
        }
    auto decoded = decodeAny(encode(frame, codec, orientation));
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->orientation, 1);
    const bool swapped = orientation >= heif_orientation_rotate_90_cw_then_flip_horizontally;
    ASSERT_EQ(decoded->bitmap.width(), swapped ? 8u : 16u);
    ASSERT_EQ(decoded->bitmap.height(), swapped ? 16u : 8u);
    // Where each stored pixel lands, by the EXIF meaning of the orientation (same numbers).
    const std::uint32_t w = 16, h = 8;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t u = x, v = y;
            switch (orientation) {
            case heif_orientation_flip_horizontally: u = w - 1 - x; break;
            case heif_orientation_rotate_180:
                u = w - 1 - x;
                v = h - 1 - y;
                break;
            case heif_orientation_rotate_90_cw:
                u = h - 1 - y;
                v = x;
                break;
            case heif_orientation_rotate_270_cw:
                u = y;
                v = w - 1 - x;
                break;
            default: break;
            }
            const auto got = pixelAt(decoded->bitmap, u, v), want = pixelAt(frame, x, y);
            for (auto [a, b] : {std::pair{got.r, want.r}, std::pair{got.g, want.g}, std::pair{got.b, want.b}})
                ASSERT_NEAR(a, b, 24 * 257) << "stored pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Orientations, HeifTransforms,
                         testing::Combine(testing::Values(heif_compression_HEVC, heif_compression_AV1),
                                          testing::Values(heif_orientation_flip_horizontally,
                                                          heif_orientation_rotate_180, heif_orientation_rotate_90_cw,
                                                          heif_orientation_rotate_270_cw)));

// Texture with edges and noise, so that a lossy coding leaves real residuals to decode.
Bitmap busy(std::uint32_t w, std::uint32_t h, PixelFormat format)
{
    Bitmap b = gradient(w, h, format);
    const int n = channelCount(format);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w * std::uint32_t(n); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const unsigned noise = (seed >> 24) & 63, edge = ((x / 7 + y / 5) & 1) * 90;
            if (is16Bit(format)) {
                auto& v = b.rowAs<std::uint16_t>(y)[x];
                v = std::uint16_t(std::min(65535u, v / 2 + (noise + edge) * 256));
            } else {
                auto& v = b.row(y)[x];
                v = std::uint8_t(std::min(255u, v / 2u + noise + edge));
            }
        }
    return b;
}

struct Planes {
    std::vector<std::vector<std::uint8_t>> rows;  // each plane's samples, row after row
    bool ok = false;
};

// The primary image as libheif hands it out in the chroma it was coded in, decoded by
// libavcodec or by libde265.
Planes planesOf(const Bytes& file, heif_chroma chroma, bool libavcodec)
{
    heif::registerHevcDecoder();
    heif::useLibavcodec(libavcodec);
    Planes out;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    if (!heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code &&
        !heif_context_get_primary_image_handle(context, &handle).code &&
        !heif_decode_image(handle, &image, heif_colorspace_YCbCr, chroma, nullptr).code) {
        out.ok = true;
        for (heif_channel c : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_Alpha}) {
            if (!heif_image_has_channel(image, c)) continue;
            int stride = 0;
            const std::uint8_t* p = heif_image_get_plane_readonly(image, c, &stride);
            const std::size_t rowBytes = std::size_t(heif_image_get_width(image, c)) *
                                         (heif_image_get_bits_per_pixel_range(image, c) > 8 ? 2 : 1);
            std::vector<std::uint8_t> samples;
            for (int y = 0; y < heif_image_get_height(image, c); ++y)
                samples.insert(samples.end(), p + std::size_t(y) * std::size_t(stride),
                               p + std::size_t(y) * std::size_t(stride) + rowBytes);
            out.rows.push_back(std::move(samples));
        }
    }
    heif::useLibavcodec(true);
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return out;
}

struct LossyFixture {
    const char* name;
    PixelFormat format;
    const char* chroma;
    heif_chroma heifChroma;
};

void PrintTo(const LossyFixture& f, std::ostream* os) { *os << f.name; }

class HevcDecoders : public testing::TestWithParam<LossyFixture> {};

// HEVC decoding is exactly specified: libavcodec, which decodes our HEIF tiles, must give
// libde265's samples, plane for plane (alpha included). Odd sizes: libheif's encoder wraps
// such a picture in a grid and crops it, so the tile path is taken.
TEST_P(HevcDecoders, LibavcodecGivesLibde265sSamples)
{
    const LossyFixture f = GetParam();
    const Bytes file = encode(busy(67, 45, f.format), heif_compression_HEVC, heif_orientation_normal, 40, f.chroma);
    const unsigned refusedBefore = heif::hevcRefusals();
    heif::forgetStreamCicp();
    const Planes ours = planesOf(file, f.heifChroma, true);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(heif::hevcRefusals(), refusedBefore);
    EXPECT_TRUE(heif::streamCicp().has_value()) << "libavcodec did not decode the picture";
    heif::forgetStreamCicp();
    const Planes theirs = planesOf(file, f.heifChroma, false);
    ASSERT_TRUE(theirs.ok);
    EXPECT_FALSE(heif::streamCicp().has_value()) << "libavcodec decoded the picture meant for libde265";
    ASSERT_EQ(ours.rows.size(), hasAlphaChannel(f.format) ? 4u : 3u);
    ASSERT_EQ(ours.rows.size(), theirs.rows.size());
    for (std::size_t p = 0; p < ours.rows.size(); ++p) EXPECT_TRUE(ours.rows[p] == theirs.rows[p]) << "plane " << p;
}

// The whole decode, with our conversion into RGB, against libheif's own conversion where both
// do the same: 4:4:4 needs no chroma upsampling.
class HevcConversion : public testing::TestWithParam<LossyFixture> {};

TEST_P(HevcConversion, MatchesLibheifsOn444)
{
    const LossyFixture f = GetParam();
    const Bytes file = encode(busy(67, 45, f.format), heif_compression_HEVC, heif_orientation_normal, 40, f.chroma);
    auto ours = heif::decode(file, {});
    ASSERT_TRUE(ours.ok()) << ours.status().message;
    heif::useLibavcodec(false);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ASSERT_EQ(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code, 0);
    ASSERT_EQ(heif_context_get_primary_image_handle(context, &handle).code, 0);
    const bool deep = is16Bit(f.format), alpha = hasAlphaChannel(f.format);
    const heif_chroma layout = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    ASSERT_EQ(heif_decode_image(handle, &image, heif_colorspace_RGB, layout, nullptr).code, 0);
    heif::useLibavcodec(true);
    int stride = 0;
    const std::uint8_t* theirs = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int bits = heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved);
    unsigned largest = 0;
    const Bitmap& b = ours->bitmap;
    for (std::uint32_t y = 0; y < b.height(); ++y)
        for (std::uint32_t x = 0; x < b.width() * std::uint32_t(channelCount(f.format)); ++x) {
            const std::uint8_t* t = theirs + std::size_t(y) * std::size_t(stride);
            const int their = deep ? (t[2 * x] | t[2 * x + 1] << 8) : t[x];
            const int mine = deep ? b.rowAs<std::uint16_t>(y)[x] >> (16 - bits) : b.row(y)[x];
            largest = std::max(largest, unsigned(std::abs(mine - their)));
        }
    EXPECT_LE(largest, 1u);
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HevcDecoders,
                         testing::Values(LossyFixture{"rgb8_420", PixelFormat::Rgb8, "420", heif_chroma_420},
                                         LossyFixture{"rgba8_420", PixelFormat::Rgba8, "420", heif_chroma_420},
                                         LossyFixture{"rgb10_420", PixelFormat::Rgb16, "420", heif_chroma_420},
                                         LossyFixture{"rgb8_444", PixelFormat::Rgb8, "444", heif_chroma_444},
                                         LossyFixture{"rgba10_444", PixelFormat::Rgba16, "444", heif_chroma_444}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Layouts, HevcConversion,
                         testing::Values(LossyFixture{"rgb8_444", PixelFormat::Rgb8, "444", heif_chroma_444},
                                         LossyFixture{"rgba10_444", PixelFormat::Rgba16, "444", heif_chroma_444}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeifDecode, ChecksTheLimitsBeforeDecoding)
{
    for (auto codec : {heif_compression_HEVC, heif_compression_AV1}) {
        const Bytes file = encode(gradient(40, 30, PixelFormat::Rgb8), codec);
        DecodeLimits limits;
        limits.maxPixels = 40 * 30 - 1;
        EXPECT_EQ(decodeAny(file, limits).code(), StatusCode::TooLarge);
        limits = {};
        limits.maxBytes = 40 * 30 * 3 - 1;
        EXPECT_EQ(decodeAny(file, limits).code(), StatusCode::TooLarge);
    }
}

TEST(HeifDecode, DamagedFilesFailCleanly)
{
    for (auto codec : {heif_compression_HEVC, heif_compression_AV1}) {
        const Bytes file = encode(gradient(24, 16, PixelFormat::Rgb8), codec);
        // Cut short at every tenth of the file, then the coded image data overwritten.
        for (std::size_t cut = 16; cut < file.size(); cut += file.size() / 10) {
            const Bytes part(file.begin(), file.begin() + std::ptrdiff_t(cut));
            EXPECT_FALSE(decodeAny(part).ok()) << "cut at " << cut;
        }
        Bytes scrambled = file;
        for (std::size_t i = scrambled.size() / 2; i < scrambled.size(); ++i) scrambled[i] = std::uint8_t(i * 37);
        auto decoded = decodeAny(scrambled);  // either fails or gives a frame of the right size
        if (decoded.ok()) {
            EXPECT_EQ(decoded->bitmap.width(), 24u);
        }
    }
}

TEST(HeifSniff, BrandsDecideBetweenHeifAndAvif)
{
    struct Case {
        const char* major;
        std::vector<const char*> compatible;
        Container expected;
    };
    const Case cases[] = {
        {"heic", {"mif1", "heic"}, Container::Heif},
        {"mif1", {"mif1", "heic"}, Container::Heif},
        {"msf1", {}, Container::Heif},
        {"avif", {"mif1", "miaf"}, Container::Avif},
        {"mif1", {"miaf", "avif"}, Container::Avif},
        {"avis", {"msf1"}, Container::Avif},
        {"isom", {"mp41", "mp42"}, Container::Unknown},  // a video, not an image
        {"isom", {}, Container::Unknown},
    };
    for (const Case& c : cases) {
        Bytes box(16 + 4 * c.compatible.size());
        box[3] = std::uint8_t(box.size());
        std::memcpy(box.data() + 4, "ftyp", 4);
        std::memcpy(box.data() + 8, c.major, 4);
        for (std::size_t i = 0; i < c.compatible.size(); ++i) std::memcpy(box.data() + 16 + 4 * i, c.compatible[i], 4);
        box.resize(box.size() + 32, 0);  // what follows the box is not read as brands
        std::memcpy(box.data() + box.size() - 8, "avif", 4);
        EXPECT_EQ(sniff(box), c.expected) << c.major;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(IsolatedRun, MemoryBoundStopsAChildThatAllocatesPastIt)
{
    if (kAddressSanitizer) GTEST_SKIP() << "the bound is not applied under AddressSanitizer";
    // Touches every page, so that the allocation is real.
    auto allocate = [](std::size_t bytes) {
        return [bytes](isolated::SharedBuffer&) {
            auto* p = static_cast<volatile char*>(std::malloc(bytes));
            if (!p) return false;
            for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
            return true;
        };
    };
    isolated::SharedBuffer buffer(8);
    EXPECT_FALSE(isolated::run(buffer, allocate(96u << 20), std::chrono::seconds(20), 32u << 20).ok());
    EXPECT_TRUE(isolated::run(buffer, allocate(8u << 20), std::chrono::seconds(20), 32u << 20).ok());
    EXPECT_TRUE(isolated::run(buffer, allocate(96u << 20), std::chrono::seconds(20)).ok());  // no bound
}

}  // namespace

namespace {

TEST(IsolatedRun, MoveOutCopiesWhatTheChildWroteAndFreesIt)
{
    const std::size_t size = (std::size_t{9} << 20) + 123;  // pieces of 4 MiB and a ragged end
    isolated::SharedBuffer buffer(size);
    ASSERT_TRUE(isolated::run(
                    buffer,
                    [&](isolated::SharedBuffer& b) {
                        for (std::size_t i = 0; i < size; ++i) b.data()[i] = std::uint8_t(i * 7 + i / 4096);
                        return true;
                    },
                    std::chrono::seconds(20))
                    .ok());
    std::vector<std::uint8_t> out(size - 100);
    isolated::moveOut({buffer.data() + 100, out.size()}, out.data());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::uint8_t((i + 100) * 7 + (i + 100) / 4096)) << i;
    EXPECT_EQ(buffer.data()[8192], 0);                   // a whole page inside the range: given back, reads as zero
    EXPECT_EQ(buffer.data()[50], std::uint8_t(50 * 7));  // before the range: kept
}

}  // namespace
