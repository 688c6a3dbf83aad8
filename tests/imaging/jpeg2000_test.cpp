// JPEG 2000 through OpenJPEG in the child process, over files OpenJPEG's own encoder writes:
// every layout of components (grey, RGB, alpha, depths, signed samples, tiles, the colour
// transform, subsampled YCC, CMYK), the profile carried along, and damage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "imaging/colour.h"
#include "imaging/formats/jpeg2000.h"
#include "support/codec_files.h"
#include "support/fail_cases.h"

using namespace imaging;
using testsupport::j2kRamp;
using testsupport::Jpeg2000File;

namespace {

std::uint16_t scaled(std::int64_t v, unsigned precision, bool deep)
{
    const std::int64_t top = (std::int64_t{1} << precision) - 1, out = deep ? 65535 : 255;
    return std::uint16_t((v * out + top / 2) / top);
}

std::uint16_t sampleOf(const Bitmap& b, std::uint32_t x, std::uint32_t y, unsigned k)
{
    const std::size_t at = std::size_t(x) * channelCount(b.format()) + k;
    return is16Bit(b.format()) ? b.rowAs<std::uint16_t>(y)[at] : b.row(y)[at];
}

Jpeg2000File picture(std::uint32_t w, std::uint32_t h, int space, std::vector<testsupport::J2kPlane> planes)
{
    Jpeg2000File f;
    f.width = w;
    f.height = h;
    f.space = space;
    f.planes = std::move(planes);
    return f;
}

struct Layout {
    const char* name;
    Jpeg2000File file;
    PixelFormat format;
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

std::vector<Layout> layouts()
{
    std::vector<Layout> rows;
    rows.push_back({"grey8_jp2", picture(13, 9, 2, {j2kRamp(13, 9, 8, 1)}), PixelFormat::Gray8});
    auto grey12 = picture(13, 9, 2, {j2kRamp(13, 9, 12, 2)});
    grey12.codestream = true;
    rows.push_back({"grey12_codestream", grey12, PixelFormat::Gray16});
    // A bare codestream says nothing of alpha: a second plane is taken for it.
    auto greyAlpha = picture(7, 5, 2, {j2kRamp(7, 5, 8, 3), j2kRamp(7, 5, 8, 4)});
    greyAlpha.codestream = true;
    rows.push_back({"grey_alpha_codestream", greyAlpha, PixelFormat::GrayA8});
    auto rgb = picture(19, 11, 1, {j2kRamp(19, 11, 8, 5), j2kRamp(19, 11, 8, 6), j2kRamp(19, 11, 8, 7)});
    rgb.colourTransform = true;
    rgb.tileSize = 8;
    rows.push_back({"rgb8_tiles_transform", rgb, PixelFormat::Rgb8});
    rows.push_back(
        {"rgba8_channel_definition",
         picture(9, 9, 1, {j2kRamp(9, 9, 8, 8), j2kRamp(9, 9, 8, 9), j2kRamp(9, 9, 8, 10), j2kRamp(9, 9, 8, 11, true)}),
         PixelFormat::Rgba8});
    rows.push_back({"rgb16", picture(6, 4, 1, {j2kRamp(6, 4, 16, 12), j2kRamp(6, 4, 16, 13), j2kRamp(6, 4, 16, 14)}),
                    PixelFormat::Rgb16});
    rows.push_back({"rgb5", picture(6, 4, 1, {j2kRamp(6, 4, 5, 15), j2kRamp(6, 4, 5, 16), j2kRamp(6, 4, 5, 17)}),
                    PixelFormat::Rgb8});
    auto signedGrey = picture(8, 3, 2, {j2kRamp(8, 3, 8, 18)});
    for (auto& s : signedGrey.planes[0].samples) s -= 128;
    signedGrey.planes[0].isSigned = true;
    rows.push_back({"signed_grey", signedGrey, PixelFormat::Gray8});
    return rows;
}

class Jpeg2000Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Jpeg2000Layouts, KeepEverySample)
{
    const Layout& l = GetParam();
    auto frame = jpeg2000::decode(testsupport::jpeg2000Bytes(l.file), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    const Bitmap& b = frame->bitmap;
    ASSERT_EQ(b.format(), l.format);
    ASSERT_EQ(b.width(), l.file.width);
    ASSERT_EQ(b.height(), l.file.height);
    EXPECT_TRUE(frame->colour.empty());
    const bool deep = is16Bit(l.format);
    int wrong = 0;
    for (std::uint32_t y = 0; y < b.height(); ++y)
        for (std::uint32_t x = 0; x < b.width(); ++x)
            for (unsigned k = 0; k < l.file.planes.size(); ++k) {
                const auto& p = l.file.planes[k];
                const std::int64_t v = p.samples[y * p.width + x] + (p.isSigned ? 1 << (p.precision - 1) : 0);
                wrong += sampleOf(b, x, y, k) != scaled(v, p.precision, deep);
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Jpeg2000, Jpeg2000Layouts, ::testing::ValuesIn(layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// YCbCr with its chroma at half the size, stated as sYCC or (a bare codestream) by the
// subsampling alone: widened by repeating, then into RGB.
TEST(Jpeg2000Decode, SubsampledYccBecomesRgb)
{
    auto chroma = [](unsigned seed) {
        auto p = j2kRamp(8, 6, 8, seed);
        for (auto& s : p.samples) s = 128 + (s % 64) - 32;  // moderate colours, no clipping
        p.dx = p.dy = 2;
        return p;
    };
    for (bool codestream : {false, true}) {
        SCOPED_TRACE(codestream ? "codestream" : "jp2");
        auto f = picture(16, 12, 3, {j2kRamp(16, 12, 8, 20), chroma(21), chroma(22)});
        for (auto& s : f.planes[0].samples) s = 64 + s % 128;
        f.codestream = codestream;
        auto frame = jpeg2000::decode(testsupport::jpeg2000Bytes(f), {});
        ASSERT_TRUE(frame.ok()) << frame.status().message;
        ASSERT_EQ(frame->bitmap.format(), PixelFormat::Rgb8);
        int wrong = 0;
        for (std::uint32_t y = 0; y < 12; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) {
                const double luma = f.planes[0].samples[y * 16 + x];
                const double cb = f.planes[1].samples[(y / 2) * 8 + x / 2] - 128.0;
                const double cr = f.planes[2].samples[(y / 2) * 8 + x / 2] - 128.0;
                const double rgb[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
                for (unsigned k = 0; k < 3; ++k)
                    wrong += std::abs(sampleOf(frame->bitmap, x, y, k) - std::clamp(std::lround(rgb[k]), 0l, 255l)) > 0;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Planes all subsampled alike make a picture of their own size, as OpenJPEG's tools write it.
TEST(Jpeg2000Decode, PlanesSubsampledAlikeGiveTheirSize)
{
    auto plane = j2kRamp(5, 4, 8, 25);
    plane.dx = 3;
    plane.dy = 2;
    auto f = picture(15, 8, 2, {plane});
    f.codestream = true;
    auto frame = jpeg2000::decode(testsupport::jpeg2000Bytes(f), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    ASSERT_EQ(frame->bitmap.width(), 5u);
    ASSERT_EQ(frame->bitmap.height(), 4u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) wrong += sampleOf(frame->bitmap, x, y, 0) != plane.samples[y * 5 + x];
    EXPECT_EQ(wrong, 0);
}

// CMYK (the colr box's enumerated space 12), with alpha, through the plain ink model.
TEST(Jpeg2000Decode, CmykBecomesRgb)
{
    auto f = picture(5, 4, 1,
                     {j2kRamp(5, 4, 8, 30), j2kRamp(5, 4, 8, 31), j2kRamp(5, 4, 8, 32), j2kRamp(5, 4, 8, 33),
                      j2kRamp(5, 4, 8, 34, true)});
    f.enumeratedSpace = 12;
    auto frame = jpeg2000::decode(testsupport::jpeg2000Bytes(f), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    ASSERT_EQ(frame->bitmap.format(), PixelFormat::Rgba8);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            auto ink = [&](unsigned k) { return std::uint32_t(f.planes[k].samples[y * 5 + x]); };
            for (unsigned k = 0; k < 3; ++k)
                wrong += sampleOf(frame->bitmap, x, y, k) != colour::inkLight(255 - ink(k), 255 - ink(3), 255);
            wrong += sampleOf(frame->bitmap, x, y, 3) != ink(4);
        }
    EXPECT_EQ(wrong, 0);
}

TEST(Jpeg2000Decode, ProfileGoesWithTheFrame)
{
    auto f = picture(4, 4, 1, {j2kRamp(4, 4, 8, 40), j2kRamp(4, 4, 8, 41), j2kRamp(4, 4, 8, 42)});
    for (int i = 0; i < 300; ++i) f.icc.push_back(std::uint8_t(i * 7));
    auto frame = jpeg2000::decode(testsupport::jpeg2000Bytes(f), {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    EXPECT_EQ(frame->colour.icc, f.icc);
}

TEST(Jpeg2000Decode, DamagedAndUnsupportedFilesFail)
{
    auto rgb = picture(13, 9, 1, {j2kRamp(13, 9, 8, 50), j2kRamp(13, 9, 8, 51), j2kRamp(13, 9, 8, 52)});
    const Bytes jp2 = testsupport::jpeg2000Bytes(rgb);
    auto bareRgb = rgb;
    bareRgb.codestream = true;
    const Bytes codestream = testsupport::jpeg2000Bytes(bareRgb);
    auto cut = [](const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(keep)); };
    auto withSpace = [&](std::uint32_t enumerated) {
        auto f = rgb;
        f.enumeratedSpace = enumerated;
        return testsupport::jpeg2000Bytes(f);
    };
    // The size in SIZ (after the two markers, Lsiz and Rsiz), and its one tile, forged to 2^20 a side.
    Bytes huge = codestream;
    for (std::size_t at : {8u, 12u, 24u, 28u}) huge[at + 1] = 0x10, huge[at + 2] = 0, huge[at + 3] = 0;
    Bytes garbage = cut(jp2, 12);
    for (int i = 0; i < 200; ++i) garbage.push_back(std::uint8_t(i * 13 + 5));
    Bytes brokenHeader = cut(codestream, 2);
    for (int i = 0; i < 60; ++i) brokenHeader.push_back(0xFF);
    DecodeLimits small;
    small.maxPixels = 100;  // the picture has 117
    const std::vector<testsupport::FailCase> rows = {
        {"jp2_cut_short", cut(jp2, jp2.size() * 2 / 3), StatusCode::Corrupt},
        {"codestream_cut_short", cut(codestream, codestream.size() - 20), StatusCode::Corrupt},
        {"codestream_header_only", cut(codestream, 40), StatusCode::Corrupt},
        {"signature_then_garbage", garbage, StatusCode::Corrupt},
        {"broken_main_header", brokenHeader, StatusCode::Corrupt},
        {"huge_declared_size", huge, StatusCode::TooLarge},
        {"over_the_limits", jp2, StatusCode::TooLarge, small},
        {"e_ycc", withSpace(24), StatusCode::Unsupported},
        {"lab", withSpace(14), StatusCode::Unsupported},
        {"empty", Bytes{}, StatusCode::Corrupt},
    };
    testsupport::expectEachFails(rows, [](const Bytes& b, const DecodeLimits& l) { return jpeg2000::decode(b, l); });
}

}  // namespace
