// OpenEXR through OpenEXR 3 in the child process, over files its own encoder writes: every
// channel set and sample type, tiles and compression, the display window framing the data,
// luminance and chroma, and damage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <half.h>

#include "imaging/colour_hdr.h"
#include "imaging/formats/exr.h"
#include "support/codec_files.h"
#include "support/fail_cases.h"

using namespace imaging;
using testsupport::ExrFile;
using testsupport::ExrSamples;

namespace {

// Scene-linear values from below black to far above white, and alpha from none to full.
std::vector<float> values(int width, int height, const std::string& channels)
{
    std::vector<float> v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (std::size_t k = 0; k < channels.size(); ++k)
                v.push_back(channels[k] == 'A' ? float((x + y) % 5) / 4.0f
                                               : float(x * 0.37 + y * 0.11 + double(k) * 0.5 - 0.2) * float(1 + x % 3));
    return v;
}

std::uint16_t pq(float light)
{
    std::uint16_t s = 0;
    colour::sceneLinearToPq(&light, &s, 1);
    return s;
}

struct Variant {
    const char* name;
    ExrFile file;
    PixelFormat format;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

std::vector<Variant> variants()
{
    auto file = [](const std::string& channels, ExrSamples samples, int compression = 0, bool tiled = false,
                   std::string layer = {}) {
        ExrFile f = testsupport::exrPicture(11, 7, channels, values(11, 7, channels));
        f.samples = samples;
        f.compression = compression;
        f.tiled = tiled;
        f.layer = std::move(layer);
        return f;
    };
    return {
        {"rgb_half", file("RGB", ExrSamples::Half), PixelFormat::Rgb16},
        {"rgb_float_zip", file("RGB", ExrSamples::Float, 3), PixelFormat::Rgb16},
        {"rgba_half_piz", file("RGBA", ExrSamples::Half, 4), PixelFormat::Rgba16},
        {"rgb_float_tiled", file("RGB", ExrSamples::Float, 0, true), PixelFormat::Rgb16},
        {"y_half", file("Y", ExrSamples::Half), PixelFormat::Gray16},
        {"ya_float", file("YA", ExrSamples::Float), PixelFormat::GrayA16},
        {"rgb_uint", file("RGB", ExrSamples::Uint), PixelFormat::Rgb16},
        // Photoshop's way: every channel in a named layer, none plain.
        {"rgba_in_a_layer", file("RGBA", ExrSamples::Half, 4, false, "Layer 1"), PixelFormat::Rgba16},
    };
}

class ExrVariants : public ::testing::TestWithParam<Variant> {};

// Each sample as half holds it, straight instead of premultiplied, into PQ; alpha as it is.
TEST_P(ExrVariants, SamplesBecomePq)
{
    const Variant& v = GetParam();
    auto frame = exr::decode(testsupport::exrBytes(v.file), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    const Bitmap& b = frame->bitmap;
    ASSERT_EQ(b.format(), v.format);
    ASSERT_EQ(b.width(), 11u);
    ASSERT_EQ(b.height(), 7u);
    ASSERT_TRUE(frame->colour.cicp.has_value());
    EXPECT_EQ(frame->colour.cicp->transfer, colour::sceneLinearCicp().transfer);
    const std::string& channels = v.file.channels;
    const std::size_t n = channels.size();
    const bool alpha = channels.back() == 'A';
    int wrong = 0;
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 11; ++x) {
            const float* in = v.file.values.data() + (y * 11 + x) * n;
            auto stored = [&](float f) {
                return v.file.samples == ExrSamples::Uint ? float(half(float(std::uint32_t(f)))) : float(half(f));
            };
            const float a = alpha ? stored(in[n - 1]) : 1.0f;
            const std::uint16_t* out = b.rowAs<std::uint16_t>(y) + x * n;
            for (std::size_t k = 0; k + (alpha ? 1 : 0) < n; ++k)
                wrong += out[k] != (a > 0 ? pq(stored(in[k]) / a) : 0);
            if (alpha) wrong += out[n - 1] != std::lround(std::clamp(a, 0.0f, 1.0f) * 65535);
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Exr, ExrVariants, ::testing::ValuesIn(variants()),
                         [](const auto& info) { return std::string(info.param.name); });

// The display window is the picture: data outside it is cut off, and where there is no data
// the frame is black and transparent.
TEST(ExrDecode, DisplayWindowFramesTheData)
{
    ExrFile f;
    f.displayMaxX = 5;
    f.displayMaxY = 3;
    f.dataMinX = 2, f.dataMaxX = 7, f.dataMinY = -1, f.dataMaxY = 2;
    f.channels = "RGBA";
    f.values = values(6, 4, "RGBA");
    for (std::size_t i = 3; i < f.values.size(); i += 4) f.values[i] = 1;
    auto frame = exr::decode(testsupport::exrBytes(f), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    ASSERT_EQ(frame->bitmap.width(), 6u);
    ASSERT_EQ(frame->bitmap.height(), 4u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 6; ++x) {
            const std::uint16_t* out = frame->bitmap.rowAs<std::uint16_t>(y) + x * 4;
            const bool covered = x >= 2 && y <= 2;
            for (unsigned k = 0; k < 4; ++k) {
                const float* in = f.values.data() + ((y + 1) * 6 + (x - 2)) * 4;
                const std::uint16_t expected = !covered ? 0 : k == 3 ? 65535 : pq(float(half(in[k])));
                wrong += out[k] != expected;
            }
        }
    EXPECT_EQ(wrong, 0);
}

// Luminance and chroma (OpenEXR's Y, RY, BY at half resolution), as its own RGBA interface
// turns them back: a grey picture stays grey, to the precision of half.
TEST(ExrDecode, LuminanceAndChromaBecomeRgb)
{
    ExrFile f = testsupport::exrPicture(8, 6, "RGBA", {});
    f.lumaChroma = true;
    for (int i = 0; i < 48; ++i)
        f.values.insert(f.values.end(), {0.25f * float(i % 7), 0.25f * float(i % 7), 0.25f * float(i % 7), 1});
    auto frame = exr::decode(testsupport::exrBytes(f), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    ASSERT_EQ(frame->bitmap.format(), PixelFormat::Rgba16);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint16_t* out = frame->bitmap.rowAs<std::uint16_t>(y) + x * 4;
            const int expected = pq(f.values[(y * 8 + x) * 4]);
            for (unsigned k = 0; k < 3; ++k) wrong += std::abs(out[k] - expected) > 64;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(ExrDecode, DamagedAndUnsupportedFilesFail)
{
    const Bytes good = testsupport::exrBytes(testsupport::exrPicture(11, 7, "RGB", values(11, 7, "RGB")));
    auto cut = [](const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(keep)); };
    ExrFile hugeWindow = testsupport::exrPicture(4, 4, "RGB", values(4, 4, "RGB"));
    hugeWindow.displayMaxX = hugeWindow.displayMaxY = 999999;
    ExrFile depthOnly = testsupport::exrPicture(4, 4, "Z", std::vector<float>(16, 1.0f));
    Bytes garbage = cut(good, 8);
    for (int i = 0; i < 300; ++i) garbage.push_back(std::uint8_t(i * 29 + 3));
    DecodeLimits small;
    small.maxPixels = 50;  // the picture has 77
    const std::vector<testsupport::FailCase> rows = {
        {"cut_in_the_pixels", cut(good, good.size() - 40), StatusCode::Corrupt},
        {"cut_in_the_header", cut(good, 60), StatusCode::Corrupt},
        {"magic_then_garbage", garbage, StatusCode::Corrupt},
        {"huge_display_window", testsupport::exrBytes(hugeWindow), StatusCode::TooLarge},
        {"over_the_limits", good, StatusCode::TooLarge, small},
        {"depth_only", testsupport::exrBytes(depthOnly), StatusCode::Unsupported},
        {"empty", Bytes{}, StatusCode::Corrupt},
    };
    testsupport::expectEachFails(rows, [](const Bytes& b, const DecodeLimits& l) { return exr::decode(b, l); });
}

}  // namespace
