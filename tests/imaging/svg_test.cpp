// SVG drawings through librsvg: the size a drawing gets, its pixels and transparency, what it
// may load, and the damaged and hostile forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "imaging/formats/png.h"
#include "imaging/formats/svg.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::pixelAt;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An <svg> root with these attributes around this content.
Bytes drawing(const std::string& attributes, const std::string& content = "")
{
    return text("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + attributes +
                ">" + content + "</svg>");
}

const std::string kRedRect = "<rect x=\"3\" y=\"4\" width=\"5\" height=\"7\" fill=\"red\"/>";

struct SizeRow {
    const char* name;
    Bytes file;
    std::uint32_t width, height;
};

// The drawing's own size: its width and height in any unit at 96 dpi, rounded up; one of
// them with the viewBox's proportions; the viewBox; what it draws; and larger than the
// largest side, scaled down to it.
TEST(SvgDecode, RendersAtTheDrawingsOwnSize)
{
    const SizeRow rows[] = {
        {"pixels_rounded_up", drawing("width=\"10.5\" height=\"20\""), 11, 20},
        {"inches_and_millimetres", drawing("width=\"1in\" height=\"25.4mm\""), 96, 96},
        {"points", drawing("width=\"72pt\" height=\"36pt\""), 96, 48},
        {"viewbox_alone", drawing("viewBox=\"0 0 30 40\""), 30, 40},
        {"viewbox_under_percentages", drawing("width=\"50%\" height=\"100%\" viewBox=\"-5 -5 30 40\""), 30, 40},
        {"width_and_viewbox", drawing("width=\"60\" viewBox=\"0 0 30 40\""), 60, 80},
        {"height_and_viewbox", drawing("height=\"20\" viewBox=\"0 0 30 40\""), 15, 20},
        {"no_size_but_what_it_draws", drawing("", kRedRect), 5, 7},
        {"wider_than_the_largest_side", drawing("width=\"100000\" height=\"10\""), svg::kMaxSide, 2},
        {"taller_than_the_largest_side", drawing("width=\"3\" height=\"40000\" viewBox=\"0 0 3 4\""), 2, svg::kMaxSide},
        {"prefixed_root", text("<s:svg xmlns:s=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\"/>"), 3, 2},
    };
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = svg::decode(row.file, {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->bitmap.format(), PixelFormat::Rgba8);
        EXPECT_EQ(decoded->bitmap.width(), row.width);
        EXPECT_EQ(decoded->bitmap.height(), row.height);
        EXPECT_TRUE(decoded->colour.empty());
    }
}

// Opaque red, half-transparent blue (its colour whole, not premultiplied) and nothing.
TEST(SvgDecode, KeepsTransparencyUnpremultiplied)
{
    auto decoded =
        svg::decode(drawing("width=\"6\" height=\"2\"",
                            "<rect width=\"2\" height=\"2\" fill=\"#ff0000\"/>"
                            "<rect x=\"2\" width=\"2\" height=\"2\" fill=\"#0000ff\" fill-opacity=\"0.5\"/>"),
                    {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& b = decoded->bitmap;
    EXPECT_EQ(pixelAt(b, 1, 1), (testsupport::Rgba16{65535, 0, 0, 65535}));
    const auto half = pixelAt(b, 3, 1);
    EXPECT_EQ(half.r, 0);
    EXPECT_EQ(half.b, 65535);
    EXPECT_NEAR(half.a, 128 * 257, 257);
    EXPECT_EQ(pixelAt(b, 5, 0), (testsupport::Rgba16{0, 0, 0, 0}));
    EXPECT_TRUE(b.hasTransparency());
}

// The viewBox maps onto the picture: a 1 × 1 viewBox at 4 × 2 keeps the proportions
// (centred, preserveAspectRatio's default), and a drawing with no size is drawn from its
// own top left corner.
TEST(SvgDecode, MapsTheViewBoxAndPlacesWhatItDraws)
{
    auto fitted = svg::decode(
        drawing("width=\"4\" height=\"2\" viewBox=\"0 0 1 1\"", "<rect width=\"1\" height=\"1\" fill=\"#00ff00\"/>"),
        {});
    ASSERT_TRUE(fitted.ok()) << fitted.status().message;
    EXPECT_EQ(pixelAt(fitted->bitmap, 0, 0).a, 0);
    EXPECT_EQ(pixelAt(fitted->bitmap, 1, 0), (testsupport::Rgba16{0, 65535, 0, 65535}));
    EXPECT_EQ(pixelAt(fitted->bitmap, 2, 1), (testsupport::Rgba16{0, 65535, 0, 65535}));
    EXPECT_EQ(pixelAt(fitted->bitmap, 3, 1).a, 0);

    auto unsized = svg::decode(drawing("", kRedRect), {});
    ASSERT_TRUE(unsized.ok()) << unsized.status().message;
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 5; ++x)
            ASSERT_EQ(pixelAt(unsized->bitmap, x, y), (testsupport::Rgba16{65535, 0, 0, 65535})) << x << "," << y;
}

// An image inside the file (a data: URL) is drawn; the same image as a file beside it,
// named by its path or by a file: URL, is not loaded.
TEST(SvgDecode, LoadsNothingFromOutsideTheFile)
{
    Bitmap blue = Bitmap::create(2, 2, PixelFormat::Rgb8).value();
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 2; ++x) std::copy_n("\0\0\xff", 3, blue.row(y) + 3 * x);
    const Bytes png = png::encode(blue).value();
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "blue.png", png);
    const std::string path = (dir / "blue.png").string();

    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (std::size_t i = 0; i < png.size(); i += 3) {
        const std::uint32_t n = std::uint32_t(png[i]) << 16 | (i + 1 < png.size() ? png[i + 1] << 8 : 0) |
                                (i + 2 < png.size() ? png[i + 2] : 0);
        for (std::size_t k = 0; k < 4; ++k) base64 += i + k <= png.size() ? kDigits[(n >> (18 - 6 * k)) & 63] : '=';
    }
    auto withImage = [&](const std::string& href) {
        return svg::decode(
            drawing("width=\"2\" height=\"2\"", "<image width=\"2\" height=\"2\" xlink:href=\"" + href + "\"/>"), {});
    };
    auto inside = withImage("data:image/png;base64," + base64);
    ASSERT_TRUE(inside.ok()) << inside.status().message;
    EXPECT_EQ(pixelAt(inside->bitmap, 1, 1), (testsupport::Rgba16{0, 0, 65535, 65535}));
    for (const std::string& outside : {path, "file://" + path, std::string("blue.png")}) {
        SCOPED_TRACE(outside);
        auto decoded = withImage(outside);
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(pixelAt(decoded->bitmap, 1, 1).a, 0);
    }
}

struct FailRow {
    const char* name;
    Bytes file;
    StatusCode code;
};

// Damaged and hostile drawings fail as damaged: quickly, not by the child's time bound (TimedOut).
TEST(SvgDecode, DamagedAndHostileDrawingsFail)
{
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a0 \"hahahahahahahahahaha\">";
    for (int i = 1; i < 12; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int k = 0; k < 10; ++k) ten += "&a" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">";
    laughs += "]><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><text>&a11;</text></svg>";
    const FailRow rows[] = {
        {"cut_short", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width="),
         StatusCode::Corrupt},
        {"not_well_formed", drawing("width=\"4\" height=\"4\"", "<rect></g>"), StatusCode::Corrupt},
        {"other_root", text("<html xmlns=\"http://www.w3.org/1999/xhtml\"/>"), StatusCode::Corrupt},
        {"empty", Bytes{}, StatusCode::Corrupt},
        {"zero_width", drawing("width=\"0\" height=\"10\"", kRedRect), StatusCode::Corrupt},
        {"negative_viewbox_and_nothing_drawn", drawing("viewBox=\"0 0 -4 4\""), StatusCode::Corrupt},
        {"nothing_drawn_and_no_size", drawing(""), StatusCode::Corrupt},
        {"billion_laughs", text(laughs), StatusCode::Corrupt},
    };
    for (const FailRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = svg::decode(row.file, {});
        EXPECT_EQ(decoded.code(), row.code) << decoded.status().message;
    }
}

TEST(SvgDecode, HoldsTheDrawingToTheLimits)
{
    DecodeLimits limits;
    limits.maxPixels = 100 * 99;
    EXPECT_EQ(svg::decode(drawing("width=\"100\" height=\"100\""), limits).code(), StatusCode::TooLarge);
    EXPECT_TRUE(svg::decode(drawing("width=\"100\" height=\"99\""), limits).ok());
}

}  // namespace
