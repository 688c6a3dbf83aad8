// The imaging service as a whole: decoders by content, encoders by container.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "imaging/imaging.h"
#include "support/fixtures.h"
#include "support/raster_files.h"

using namespace imaging;

namespace {

TEST(Registry, OnlyTheSixContainersHaveEncoders)
{
    for (Container c :
         {Container::Bmp, Container::Png, Container::Jpeg, Container::Gif, Container::Tiff, Container::JpegXr})
        EXPECT_TRUE(canEncode(c)) << toString(c);
    for (Container c : {Container::Ico, Container::Webp, Container::Psd, Container::Dds, Container::Cur,
                        Container::Icns, Container::Unknown}) {
        EXPECT_FALSE(canEncode(c)) << toString(c);
        EXPECT_EQ(encode(c, testsupport::makePattern(2, 2, PixelFormat::Rgb8)).code(), StatusCode::Unsupported);
    }
}

// The smallest files of the formats read only (each codec's own tests hold their variants):
// the content finds its decoder.
struct ReadOnlyRow {
    const char* name;
    Bytes bytes;
    Container container;
    std::uint32_t side;
};

Bytes withZeros(std::initializer_list<std::uint8_t> head, std::size_t size)
{
    Bytes b(head);
    b.resize(size, 0);
    return b;
}

std::vector<ReadOnlyRow> readOnlyRows()
{
    // PSD: a 1 × 1 grey document, raw, no sections.
    Bytes psd =
        withZeros({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 1}, 26 + 14);
    psd.push_back(0x80);
    // DDS: 1 × 1 at 8 bits of luminance.
    Bytes dds = withZeros({'D', 'D', 'S', ' ', 124, 0, 0, 0, 7, 0x10, 0, 0, 1, 0, 0, 0, 1}, 129);
    dds[80 + 2] = 2;  // luminance flag, 0x20000
    dds[88] = 8;
    dds[92] = 0xFF;
    // CUR: one 1 × 1 32-bit entry with its mask row.
    Bytes cur = withZeros({0, 0, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0, 22}, 22 + 48);
    const std::uint8_t dib[] = {40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0};
    std::copy(std::begin(dib), std::end(dib), cur.begin() + 22);
    cur[22 + 40 + 3] = 255;  // the pixel's alpha
    // ICNS: a 16 × 16 ARGB entry, each channel one run of 130 and one of 126.
    Bytes icns = {'i', 'c', 'n', 's', 0, 0, 0, 36, 'i', 'c', '0', '4', 0, 0, 0, 28, 'A', 'R', 'G', 'B'};
    for (int c = 0; c < 4; ++c) icns.insert(icns.end(), {0xFF, 200, 0xFB, 200});
    return {{"psd", psd, Container::Psd, 1},
            {"dds", dds, Container::Dds, 1},
            {"cur", cur, Container::Cur, 1},
            {"icns", icns, Container::Icns, 16}};
}

TEST(Registry, ReadOnlyFormatsAreFoundByContent)
{
    for (const ReadOnlyRow& row : readOnlyRows()) {
        SCOPED_TRACE(row.name);
        auto decoded = decode(row.bytes);
        ASSERT_TRUE(decoded) << decoded.status().message;
        EXPECT_EQ(decoded->container, row.container);
        EXPECT_EQ(decoded->frame.bitmap.width(), row.side);
        EXPECT_EQ(decoded->frame.bitmap.height(), row.side);
    }
}

TEST(Registry, UnknownContentHasNoDecoder)
{
    const Bytes text{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(decode(text).code(), StatusCode::Unsupported);
    EXPECT_EQ(decode(Bytes{}).code(), StatusCode::Unsupported);
}

// The formats of our own readers: chosen by their content, decoded, and copied by "Ico" (no
// encoder); what only looks like one of them fails cleanly.
TEST(Registry, OwnReadersAreChosenByContent)
{
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    testsupport::TgaFile tga;
    tga.width = 2;
    tga.pixels = {1, 2, 3, 4, 5, 6};
    testsupport::PcxFile pcx;
    pcx.lines = {9, 0};
    testsupport::RadianceFile hdr;
    hdr.coding = testsupport::RgbeCoding::Flat;
    hdr.rgbe = {128, 64, 32, 129};
    const struct {
        const char* name;
        Bytes bytes;
        Container container;
    } rows[] = {
        {"tga", testsupport::tgaBytes(tga), Container::Tga},
        {"pnm", text("P2 2 1 9\n1 9\n"), Container::Pnm},
        {"pfm", text(std::string("Pf 1 1 -1\n\0\0\x80\x3f", 14)), Container::Pnm},
        {"qoi", Bytes{'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0, 0xFE, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 1},
         Container::Qoi},
        {"pcx", testsupport::pcxBytes(pcx), Container::Pcx},
        {"radiance", testsupport::radianceBytes(hdr), Container::Radiance},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(canEncode(row.container));
        auto decoded = decode(row.bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->container, row.container);
        auto checked = check(row.bytes);
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(checked.value(), row.container);
    }
    EXPECT_EQ(decode(text("P6 is the sixth paragraph, not a picture\n")).code(), StatusCode::Unsupported);
    auto cut = decode(text("P6 2 2 255\nabc"));
    EXPECT_EQ(cut.code(), StatusCode::Corrupt);
    EXPECT_EQ(cut.status().message.rfind("PNM: ", 0), 0u) << cut.status().message;
}

// Drawings and documents, rendered in a child process: found by content, decoded, checked
// and copied by "Ico" (no encoder). Text that only looks like one of them, and PostScript,
// which is a program rather than a picture, fail cleanly, as do damaged ones, named.
TEST(Registry, RenderedFormatsAreChosenByContent)
{
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                            "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                            "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 36] >>\nendobj\n"
                            "trailer\n<< /Root 1 0 R >>\n%%EOF\n";  // no cross-references: poppler rebuilds them
    const struct {
        const char* name;
        Bytes bytes;
        Container container;
        std::uint32_t width, height;
    } rows[] = {
        {"svg", text("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\"/>"),
         Container::Svg, 3, 2},
        {"pdf", text(pdf), Container::Pdf, 150, 75},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(canEncode(row.container));
        auto decoded = decode(row.bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        EXPECT_EQ(decoded->container, row.container);
        EXPECT_EQ(decoded->frame.bitmap.width(), row.width);
        EXPECT_EQ(decoded->frame.bitmap.height(), row.height);
        auto checked = check(row.bytes);
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(checked.value(), row.container);
    }
    for (const char* lookalike :
         {"<html><body><svg width=\"3\" height=\"2\"/></body></html>",
          "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 9\n", "<?xml version=\"1.0\"?><drawing><svg/></drawing>"})
        EXPECT_EQ(decode(text(lookalike)).code(), StatusCode::Unsupported) << lookalike;
    auto cutSvg = decode(text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\"><rect"));
    EXPECT_EQ(cutSvg.code(), StatusCode::Corrupt);
    EXPECT_EQ(cutSvg.status().message.rfind("SVG: ", 0), 0u) << cutSvg.status().message;
    auto cutPdf = decode(text(pdf.substr(0, 40)));
    EXPECT_EQ(cutPdf.code(), StatusCode::Corrupt);
    EXPECT_EQ(cutPdf.status().message.rfind("PDF: ", 0), 0u) << cutPdf.status().message;
}

// Every layout reaches every encoder, converted where needed, and reads back at its size
// from the container that was asked for.
class EveryLayout : public ::testing::TestWithParam<std::tuple<PixelFormat, Container>> {};

TEST_P(EveryLayout, EncodesAndDecodesBack)
{
    const auto [format, container] = GetParam();
    const Bitmap frame = testsupport::makePattern(9, 7, format);
    auto encoded = encode(container, frame);
    ASSERT_TRUE(encoded.ok()) << encoded.status().message;
    EXPECT_EQ(sniff(encoded.value()), container);
    auto decoded = decode(encoded.value());
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    EXPECT_EQ(decoded->container, container);
    EXPECT_EQ(decoded->frame.bitmap.width(), 9u);
    EXPECT_EQ(decoded->frame.bitmap.height(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Registry, EveryLayout,
                         ::testing::Combine(::testing::Values(PixelFormat::Gray8, PixelFormat::Gray16,
                                                              PixelFormat::GrayA8, PixelFormat::GrayA16,
                                                              PixelFormat::Rgb8, PixelFormat::Rgba8, PixelFormat::Rgb16,
                                                              PixelFormat::Rgba16, PixelFormat::Indexed8),
                                            ::testing::Values(Container::Bmp, Container::Png, Container::Jpeg,
                                                              Container::Gif, Container::Tiff, Container::JpegXr)),
                         [](const auto& info) {
                             return std::string(toString(std::get<0>(info.param))) + "_" +
                                    toString(std::get<1>(info.param));
                         });

}  // namespace
