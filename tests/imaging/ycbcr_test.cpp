#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/ycbcr.h"

using namespace imaging;

namespace {

struct Case {
    const char* name;
    std::uint8_t matrix;
    bool fullRange;
    int bits;
    unsigned shiftX, shiftY;  // chroma subsampling
    bool grey = false;
    int alphaBits = 0;                     // 0: no alpha plane
    std::uint32_t width = 13, height = 9;  // odd: the last chroma sample covers one pixel
    unsigned threads = 1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Planes of a picture, with samples that run over the whole range (and past the limited one).
struct Picture {
    std::vector<std::uint16_t> plane[4];  // Y, Cb, Cr, alpha; one sample per element
    YcbcrPlanes view;
    std::vector<std::uint8_t> bytes[4];

    explicit Picture(const Case& c)
    {
        const std::uint32_t cw = (c.width + c.shiftX) >> c.shiftX, ch = (c.height + c.shiftY) >> c.shiftY;
        const unsigned top = (1u << c.bits) - 1;
        const int planes = c.alphaBits ? 4 : 3;
        for (int p = 0; p < planes; ++p) {
            const bool chroma = p == 1 || p == 2;
            const std::uint32_t w = chroma ? cw : c.width, h = chroma ? ch : c.height;
            const unsigned max = p == 3 ? (1u << c.alphaBits) - 1 : top;
            const bool deep = (p == 3 ? c.alphaBits : c.bits) > 8;
            const std::size_t stride = (w + 3) * (deep ? 2 : 1);  // rows padded: strides are honoured
            plane[p].resize(std::size_t(w) * h);
            bytes[p].assign(stride * h, 0xEE);
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) {
                    const unsigned v = (x * 977u + y * 463u + unsigned(p) * 331u) * (max + 1) / 1553u % (max + 1);
                    plane[p][y * w + x] = std::uint16_t(v);
                    if (deep)
                        reinterpret_cast<std::uint16_t*>(bytes[p].data() + y * stride)[x] = std::uint16_t(v);
                    else
                        bytes[p][y * stride + x] = std::uint8_t(v);
                }
            if (p == 3) {
                view.alpha = bytes[3].data();
                view.alphaStride = std::ptrdiff_t(stride);
                view.alphaBits = c.alphaBits;
            } else if (!(chroma && c.grey)) {
                view.plane[p] = bytes[p].data();
                view.stride[p] = std::ptrdiff_t(stride);
            }
        }
        view.width = c.width;
        view.height = c.height;
        view.bits = c.bits;
        view.chromaShiftX = c.shiftX;
        view.chromaShiftY = c.shiftY;
    }
};

// The conversion in double precision, straight from the matrix equations.
std::vector<double> expected(const Case& c, const Picture& pic, double kr, double kb, double outMax)
{
    const double step = std::ldexp(1.0, c.bits - 8), max = std::ldexp(1.0, c.bits) - 1;
    const double kg = 1 - kr - kb;
    const std::uint32_t cw = (c.width + c.shiftX) >> c.shiftX;
    const int channels = c.alphaBits ? 4 : 3;
    std::vector<double> out;
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t x = 0; x < c.width; ++x) {
            const double luma = pic.plane[0][y * c.width + x];
            const std::size_t at = (y >> c.shiftY) * cw + (x >> c.shiftX);
            const double cb = c.grey ? 0 : pic.plane[1][at] - std::ldexp(1.0, c.bits - 1);
            const double cr = c.grey ? 0 : pic.plane[2][at] - std::ldexp(1.0, c.bits - 1);
            const double l = c.fullRange ? luma / max : (luma - 16 * step) / (219 * step);
            const double pb = c.fullRange ? cb / max : cb / (224 * step);
            const double pr = c.fullRange ? cr / max : cr / (224 * step);
            const double rgb[3] = {l + 2 * (1 - kr) * pr, l - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr,
                                   l + 2 * (1 - kb) * pb};
            for (double v : rgb) out.push_back(std::clamp(v, 0.0, 1.0) * outMax);
            if (channels == 4)
                out.push_back(pic.plane[3][y * c.width + x] * outMax / (std::ldexp(1.0, c.alphaBits) - 1));
        }
    return out;
}

class YcbcrToRgb : public testing::TestWithParam<Case> {};

TEST_P(YcbcrToRgb, FollowsTheMatrixRangeAndChromaLayout)
{
    const Case c = GetParam();
    const Picture pic(c);
    const bool deep = c.bits > 8, alpha = c.alphaBits > 0;
    const PixelFormat format =
        deep ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16) : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
    const auto coding = ycbcrCoding(c.matrix, c.fullRange);
    ASSERT_TRUE(coding.has_value());
    std::vector<std::uint8_t> out(std::size_t(c.width) * c.height * bytesPerPixel(format) + 1, 0x5A);
    ycbcrToRgb(pic.view, *coding, format, out.data(), c.threads);
    EXPECT_EQ(out.back(), 0x5A) << "wrote past the frame";

    // Deep samples are rounded at their own depth and widened by repeating their top bits.
    const std::vector<double> want = expected(c, pic, coding->kr, coding->kb, deep ? (1 << c.bits) - 1 : 255);
    const int channels = alpha ? 4 : 3;
    for (std::size_t i = 0; i < want.size(); ++i) {
        double got = out[i];
        if (deep) {
            const unsigned v = reinterpret_cast<const std::uint16_t*>(out.data())[i];
            const int bits = i % channels == 3 ? c.alphaBits : c.bits;
            got = v >> (16 - bits);
            ASSERT_EQ(v & ((1u << (16 - bits)) - 1), unsigned(got) >> (2 * bits - 16)) << "sample " << i;
            if (i % channels == 3) got = got * ((1 << c.bits) - 1) / ((1 << bits) - 1);
        }
        ASSERT_NEAR(got, want[i], 0.51 + (deep ? 0.02 : 0)) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, YcbcrToRgb,
    testing::Values(Case{"bt709_full_420_8bit", 1, true, 8, 1, 1}, Case{"bt601_limited_422_8bit", 6, false, 8, 1, 0},
                    Case{"bt2020_limited_420_10bit", 9, false, 10, 1, 1},
                    Case{"bt601_full_444_12bit_alpha", 5, true, 12, 0, 0, false, 12},
                    Case{"unspecified_limited_420_8bit_alpha", 2, false, 8, 1, 1, false, 8},
                    Case{"grey_limited_10bit_8bit_alpha", 1, false, 10, 0, 0, true, 8},
                    Case{"grey_full_8bit", 6, true, 8, 0, 0, true},
                    Case{"bt709_limited_420_8bit_two_threads", 1, false, 8, 1, 1, false, 0, 101, 133, 2},
                    Case{"fcc_smpte240_full_444_8bit", 4, true, 8, 0, 0},
                    Case{"smpte240_limited_420_12bit", 7, false, 12, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YcbcrToRgb, KnownColours)
{
    // BT.601 full range: a pure red; BT.709 limited: black and white at the ends of the range.
    struct Known {
        std::uint8_t matrix;
        bool full;
        std::uint8_t y, cb, cr;
        std::uint8_t r, g, b;
    };
    const Known cases[] = {{6, true, 76, 85, 255, 254, 0, 0},
                           {1, false, 16, 128, 128, 0, 0, 0},
                           {1, false, 235, 128, 128, 255, 255, 255},
                           {1, false, 63, 102, 240, 255, 0, 0}};
    for (const Known& k : cases) {
        YcbcrPlanes in;
        in.width = in.height = 1;
        in.plane[0] = &k.y;
        in.plane[1] = &k.cb;
        in.plane[2] = &k.cr;
        std::uint8_t rgb[3] = {};
        ycbcrToRgb(in, *ycbcrCoding(k.matrix, k.full), PixelFormat::Rgb8, rgb, 1);
        EXPECT_NEAR(rgb[0], k.r, 1) << int(k.y);
        EXPECT_NEAR(rgb[1], k.g, 1) << int(k.y);
        EXPECT_NEAR(rgb[2], k.b, 1) << int(k.y);
    }
}

TEST(YcbcrCoding, TakesOnlyTheMatricesItConverts)
{
    for (int m : {1, 2, 4, 5, 6, 7, 9}) EXPECT_TRUE(ycbcrCoding(std::uint8_t(m), true).has_value()) << m;
    // GBR, YCgCo and its lossless forms, constant luminance, chroma-derived, ICtCp.
    for (int m : {0, 8, 10, 11, 12, 13, 14, 16, 17, 255}) EXPECT_FALSE(ycbcrCoding(std::uint8_t(m), true)) << m;
    EXPECT_FLOAT_EQ(ycbcrCoding(9, false)->kr, 0.2627f);
    EXPECT_FALSE(ycbcrCoding(9, false)->fullRange);
}

}  // namespace
