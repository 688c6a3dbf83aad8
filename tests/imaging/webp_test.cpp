#include <gtest/gtest.h>

#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "imaging/formats/webp.h"
#include "support/fail_cases.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::makePattern;
using testsupport::maxDifference;

namespace {

using testsupport::expectEachFails;

// Smooth enough that lossy coding stays close to it.
Bitmap gradient(std::uint32_t w, std::uint32_t h, bool alpha)
{
    Bitmap b = Bitmap::create(w, h, alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8).value();
    const int n = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = b.row(y) + x * n;
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = 128;
            if (alpha) p[3] = x < w / 2 ? 255 : 96;  // not 0: lossy coding may change what is invisible
        }
    return b;
}

Bytes encodeStill(const Bitmap& b, bool lossless)
{
    std::uint8_t* out = nullptr;
    const int stride = int(b.stride());
    const bool alpha = b.format() == PixelFormat::Rgba8;
    std::size_t size = 0;
    if (lossless)
        size = alpha ? WebPEncodeLosslessRGBA(b.data(), int(b.width()), int(b.height()), stride, &out)
                     : WebPEncodeLosslessRGB(b.data(), int(b.width()), int(b.height()), stride, &out);
    else
        size = alpha ? WebPEncodeRGBA(b.data(), int(b.width()), int(b.height()), stride, 90, &out)
                     : WebPEncodeRGB(b.data(), int(b.width()), int(b.height()), stride, 90, &out);
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

struct StillCase {
    const char* name;
    bool lossless;
    bool alpha;
};

class WebpStill : public ::testing::TestWithParam<StillCase> {};

TEST_P(WebpStill, DecodesLikeLibwebpAndCloseToTheSource)
{
    const StillCase c = GetParam();
    const Bitmap source =
        c.lossless ? makePattern(37, 23, c.alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8) : gradient(64, 48, c.alpha);
    const Bytes file = encodeStill(source, c.lossless);
    ASSERT_FALSE(file.empty());

    auto decoded = webp::decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& b = decoded->bitmap;
    EXPECT_EQ(b.format(), source.format());
    EXPECT_EQ(decoded->orientation, 1);
    ASSERT_EQ(b.width(), source.width());
    ASSERT_EQ(b.height(), source.height());

    // Exactly what libwebp's own decoder gives for the same file.
    int w = 0, h = 0;
    std::uint8_t* reference =
        c.alpha ? WebPDecodeRGBA(file.data(), file.size(), &w, &h) : WebPDecodeRGB(file.data(), file.size(), &w, &h);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(std::memcmp(reference, b.data(), b.byteSize()), 0);
    WebPFree(reference);

    // Lossless keeps every value (alpha included); lossy stays near a smooth image.
    EXPECT_LE(maxDifference(b, source), c.lossless ? 0u : 12u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WebpStill,
                         ::testing::Values(StillCase{"LossyRgb", false, false}, StillCase{"LossyRgba", false, true},
                                           StillCase{"LosslessRgb", true, false},
                                           StillCase{"LosslessRgba", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two frames on a 20×16 canvas; the first covers only a 6×5 patch at (4, 2).
Bytes makeAnimation()
{
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    options.allow_mixed = 0;
    options.minimize_size = 0;
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(20, 16, &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;

    Bytes result;
    WebPPicture picture;
    if (encoder && WebPPictureInit(&picture)) {
        picture.use_argb = 1;
        picture.width = 20;
        picture.height = 16;
        if (WebPPictureAlloc(&picture)) {
            // Frame one: transparent except the patch, in a colour of its position.
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 20; ++x) {
                    const bool inPatch = x >= 4 && x < 10 && y >= 2 && y < 7;
                    picture.argb[y * picture.argb_stride + x] =
                        inPatch ? 0xff000000u | std::uint32_t(x * 20) << 16 | std::uint32_t(y * 30) << 8 | 0x40u : 0u;
                }
            WebPAnimEncoderAdd(encoder, &picture, 0, &config);
            for (int i = 0; i < 20 * 16; ++i) picture.argb[i] = 0xff00ff00u;  // frame two: all green
            WebPAnimEncoderAdd(encoder, &picture, 100, &config);
            WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
            WebPData data;
            WebPDataInit(&data);
            if (WebPAnimEncoderAssemble(encoder, &data)) result.assign(data.bytes, data.bytes + data.size);
            WebPDataClear(&data);
            WebPPictureFree(&picture);
        }
    }
    WebPAnimEncoderDelete(encoder);
    return result;
}

TEST(WebpAnimation, GivesTheFirstFrameComposedOnItsCanvas)
{
    const Bytes file = makeAnimation();
    ASSERT_FALSE(file.empty());
    auto decoded = webp::decode(file, {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& b = decoded->bitmap;
    ASSERT_EQ(b.format(), PixelFormat::Rgba8);
    ASSERT_EQ(b.width(), 20u);
    ASSERT_EQ(b.height(), 16u);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const std::uint8_t* p = b.row(y) + x * 4;
            if (x >= 4 && x < 10 && y >= 2 && y < 7) {
                EXPECT_EQ(p[0], x * 20);
                EXPECT_EQ(p[1], y * 30);
                EXPECT_EQ(p[2], 0x40);
                EXPECT_EQ(p[3], 255);
            } else {
                EXPECT_EQ(p[3], 0);
            }
        }
}

TEST(WebpFailures, DamagedOrOversizedFilesGiveAStatus)
{
    const Bytes lossy = encodeStill(gradient(64, 48, true), false);
    const Bytes lossless = encodeStill(makePattern(40, 30, PixelFormat::Rgb8), true);
    const Bytes animation = makeAnimation();
    ASSERT_FALSE(lossy.empty());
    ASSERT_FALSE(lossless.empty());
    ASSERT_FALSE(animation.empty());

    DecodeLimits small;
    small.maxPixels = 1000;  // the stills are 3072 and 1200 pixels, the canvas 320
    DecodeLimits tiny;
    tiny.maxPixels = 100;

    const Bytes notWebp = {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    expectEachFails(
        {
            {"lossy cut in its image data", Bytes(lossy.begin(), lossy.begin() + lossy.size() * 2 / 3),
             StatusCode::Corrupt},
            {"lossless cut in its image data", Bytes(lossless.begin(), lossless.begin() + lossless.size() / 2),
             StatusCode::Corrupt},
            {"cut in the header", Bytes(lossy.begin(), lossy.begin() + 20), StatusCode::Corrupt},
            {"animation cut short", Bytes(animation.begin(), animation.end() - 10), StatusCode::Corrupt},
            {"lossy over the pixel limit", lossy, StatusCode::TooLarge, small},
            {"lossless over the pixel limit", lossless, StatusCode::TooLarge, small},
            {"canvas over the pixel limit", animation, StatusCode::TooLarge, tiny},
            {"not a WebP", notWebp, StatusCode::Unsupported},
            {"empty", {}, StatusCode::Unsupported},
        },
        webp::decode);
}

}  // namespace
