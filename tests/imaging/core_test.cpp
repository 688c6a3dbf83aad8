// Content sniffing and the frame type.
#include <gtest/gtest.h>

#include <string>

#include "imaging/container.h"
#include "support/fixtures.h"

using namespace imaging;

namespace {

// Copies by the string's length, so zero bytes inside a signature survive.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One case for sniff, shared by the three instantiations of the suite below.
struct SniffRow {
    const char* name;
    // A std::string and not a C string, because many signatures contain zero bytes. Those rows
    // pass the length explicitly; without it the text would end at the first zero. The length has
    // to be kept in step when a literal is changed.
    std::string bytes;
    Container expected;
};

class Sniff : public ::testing::TestWithParam<SniffRow> {};

TEST_P(Sniff, NamesTheContainerByItsFirstBytes) { EXPECT_EQ(sniff(bytesOf(GetParam().bytes)), GetParam().expected); }

// Many rows come with a near miss that shows how much of the signature counts. Seven of the eight
// PNG bytes are not enough, GIF90a is refused beside 87a and 89a, PSD takes versions 1 and 2 but
// not 3, and DDS needs its header size of 124 (0x7c), so 0x7d fails. RIFF alone says nothing
// either: the word at offset 8 separates WEBP from WAVE.
INSTANTIATE_TEST_SUITE_P(
    Containers, Sniff,
    ::testing::Values(SniffRow{"png", std::string("\x89PNG\r\n\x1a\n....", 12), Container::Png},
                      SniffRow{"png_cut", std::string("\x89PNG\r\n\x1a", 7), Container::Unknown},
                      SniffRow{"gif87", "GIF87a..", Container::Gif}, SniffRow{"gif89", "GIF89a..", Container::Gif},
                      SniffRow{"gif_other_version", "GIF90a..", Container::Unknown},
                      SniffRow{"jpeg", std::string("\xff\xd8\xff\xe0", 4), Container::Jpeg},
                      SniffRow{"bmp", "BM......", Container::Bmp}, SniffRow{"os2_array", "BA......", Container::Bmp},
                      SniffRow{"tiff_le", std::string("II*\0", 4), Container::Tiff},
                      SniffRow{"tiff_be", std::string("MM\0*", 4), Container::Tiff},
                      SniffRow{"bigtiff_le", std::string("II+\0\x08\0\0\0", 8), Container::Tiff},
                      SniffRow{"bigtiff_be", std::string("MM\0+\0\x08\0\0", 8), Container::Tiff},
                      SniffRow{"jxr", std::string("II\xbc\x01", 4), Container::JpegXr},
                      SniffRow{"ico", std::string("\0\0\1\0\1\0", 6), Container::Ico},
                      SniffRow{"cursor_is_not_an_icon",
                               // one entry: 16 x 16, hot spot (1, 2), 48 bytes at 22
                               std::string("\0\0\2\0\1\0\x10\x10\0\0\1\0\2\0\x30\0\0\0\x16\0\0\0", 22), Container::Cur},
                      // The same six first bytes as a cursor, but no entry to count: a true-colour TGA.
                      SniffRow{"tga_is_not_a_cursor", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x18\x20", 18),
                               Container::Tga},
                      SniffRow{"psd", std::string("8BPS\0\1\0\0", 8), Container::Psd},
                      SniffRow{"psb", std::string("8BPS\0\2\0\0", 8), Container::Psd},
                      SniffRow{"psd_version_3", std::string("8BPS\0\3\0\0", 8), Container::Unknown},
                      SniffRow{"dds", std::string("DDS \x7c\0\0\0", 8), Container::Dds},
                      SniffRow{"dds_header_size_wrong", std::string("DDS \x7d\0\0\0", 8), Container::Unknown},
                      SniffRow{"icns", std::string("icns\0\0\0\x08", 8), Container::Icns},
                      SniffRow{"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Container::Webp},
                      SniffRow{"riff_wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), Container::Unknown},
                      SniffRow{"empty", "", Container::Unknown}, SniffRow{"text", "hello world", Container::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes a PCX header that is accepted or refused by its three arguments alone. Version 5 with 8
// bits and 1 plane passes, as does version 2 with 1 bit and 4 planes. The refused rows each change
// one value of the first: version 1, 3 bits or 5 planes.
std::string pcxHeader(std::uint8_t version, std::uint8_t bits, std::uint8_t planes)
{
    // Exactly 128 bytes, the whole header. The pcx_cut row drops the last byte and must then be
    // unknown.
    std::string h(128, '\0');
    // The first byte, 0x0a, is also a line feed. That is why a text of the same length that starts
    // with a line break is among the refused rows.
    h[0] = '\x0a', h[1] = char(version), h[2] = 1, h[3] = char(bits);
    // The corners are inclusive and the first one stays at 0, 0, so 15 means 16 columns and 9
    // means 10 rows. These are the low bytes of little-endian fields, whose high bytes stay zero.
    h[8] = 15, h[10] = 9;  // a 16 × 10 window
    h[65] = char(planes), h[66] = 2;
    return h;
}

// Formats that our own readers take. PNM's and PCX's signatures are short, TGA has none: each
// needs a header that holds together, so that text and other files are not taken for them.
INSTANTIATE_TEST_SUITE_P(
    OwnReaders, Sniff,
    ::testing::Values(
        SniffRow{"tga", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x18\x20", 18), Container::Tga},
        SniffRow{"tga_mapped", std::string("\x02\x01\x09\0\0\x10\0\x18\0\0\0\0\x03\0\x02\0\x08\0", 18), Container::Tga},
        SniffRow{"tga_mapped_without_map", std::string("\x01\0\x01\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x08\0", 18),
                 Container::Unknown},
        SniffRow{"tga_unknown_type", std::string("\0\0\x04\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x18\0", 18),
                 Container::Unknown},
        SniffRow{"tga_odd_depth", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x12\0", 18), Container::Unknown},
        SniffRow{"tga_no_width", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\x02\0\x18\0", 18), Container::Unknown},
        SniffRow{"pbm_plain", "P1 2 2\n0110", Container::Pnm},
        SniffRow{"pgm_comments", "P5\n# made by hand\n3 # wide\n2\n255\n......", Container::Pnm},
        SniffRow{"ppm", "P6\n3 2\n65535\n", Container::Pnm}, SniffRow{"pam", "P7\nWIDTH 3\nHEIGHT 2\n", Container::Pnm},
        SniffRow{"pfm_colour", "PF\n3 2\n-1.0\n", Container::Pnm}, SniffRow{"pfm_grey", "Pf 3 2 1e0\n", Container::Pnm},
        SniffRow{"text_p6", "P6 is the sixth paragraph\n", Container::Unknown},
        SniffRow{"text_p1", "P1: plan the week", Container::Unknown},
        SniffRow{"ppm_without_maxval", "P6 3 2\n", Container::Unknown},
        SniffRow{"ppm_number_runs_on", "P6 3 2 255x\n", Container::Unknown},
        SniffRow{"pam_without_line_break", "P7 WIDTH 3\n", Container::Unknown},
        SniffRow{"pam_other_word", "P7\nPARTS 3\n", Container::Unknown},
        SniffRow{"pfm_word_as_scale", "PF 3 2 big\n", Container::Unknown},
        SniffRow{"qoi", std::string("qoif\0\0\0\x01\0\0\0\x01\x04\0", 14), Container::Qoi},
        SniffRow{"radiance", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", Container::Radiance},
        SniffRow{"rgbe", "#?RGBE\n", Container::Radiance}, SniffRow{"pcx", pcxHeader(5, 8, 1), Container::Pcx},
        SniffRow{"pcx_ega", pcxHeader(2, 1, 4), Container::Pcx},
        SniffRow{"jp2",
                 std::string("\0\0\0\x0cjP  \r\n\x87\n\0\0\0\x14"
                             "ftypjp2 ",
                             24),
                 Container::Jpeg2000},
        SniffRow{"j2k", std::string("\xff\x4f\xff\x51\0\x29\0\0", 8), Container::Jpeg2000},
        SniffRow{"jp2_signature_cut", std::string("\0\0\0\x0cjP  \r\n", 10), Container::Unknown},
        SniffRow{"openexr", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8), Container::OpenExr},
        SniffRow{"pcx_cut", pcxHeader(5, 8, 1).substr(0, 127), Container::Unknown},
        SniffRow{"pcx_version_1", pcxHeader(1, 8, 1), Container::Unknown},
        SniffRow{"pcx_3_bits", pcxHeader(5, 3, 1), Container::Unknown},
        SniffRow{"pcx_5_planes", pcxHeader(5, 8, 5), Container::Unknown},
        SniffRow{"text_starting_with_a_line_break", "\n" + std::string(127, 'a'), Container::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// Drawings and documents that a library renders. An SVG is known by its root element, after
// whatever XML may come first; a PDF by its header. PostScript stays unknown on purpose.
INSTANTIATE_TEST_SUITE_P(
    Rendered, Sniff,
    ::testing::Values(SniffRow{"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", Container::Svg},
                      SniffRow{"svg_after_prolog",
                               "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a > in a comment -->\n"
                               "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x>y\" [\n<!ENTITY ns \"a>b\">\n]>\n"
                               "<?xml-stylesheet href=\"s.css\"?>\n<svg\nwidth=\"4\">",
                               Container::Svg},
                      SniffRow{"svg_prefixed", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\">", Container::Svg},
                      SniffRow{"html_holding_svg", "<!DOCTYPE html><html><body><svg></svg></body></html>",
                               Container::Unknown},
                      SniffRow{"xml_other_root", "<?xml version=\"1.0\"?><svgx/>", Container::Unknown},
                      SniffRow{"svg_name_cut", "<svg", Container::Unknown},
                      SniffRow{"text_before_svg", "a drawing: <svg/>", Container::Unknown},
                      SniffRow{"comment_never_ends", "<!-- <svg/>", Container::Unknown},
                      SniffRow{"pdf", "%PDF-1.7\n", Container::Pdf},
                      SniffRow{"postscript", "%!PS-Adobe-3.0\n", Container::Unknown},
                      SniffRow{"eps", "%!PS-Adobe-3.0 EPSF-3.0\n", Container::Unknown},
                      SniffRow{"eps_with_preview", std::string("\xC5\xD0\xD3\xC6\x20\0\0\0", 8), Container::Unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refusal breaks one limit while keeping within the other where it can, so that neither check
// can hide behind the other. All of them report the same code, TooLarge.
TEST(Bitmap, CreateChecksTheLimitsBeforeAllocating)
{
    DecodeLimits limits;
    limits.maxPixels = 1000;
    limits.maxBytes = 3000;
    // Both limits are inclusive: 10 * 100 is exactly 1000 pixels, and at three bytes each exactly
    // 3000 bytes.
    EXPECT_TRUE(Bitmap::create(10, 100, PixelFormat::Rgb8, limits).ok());
    // 1010 pixels at one byte each stay well under 3000 bytes, so only the pixel limit can refuse
    // this.
    EXPECT_EQ(Bitmap::create(10, 101, PixelFormat::Gray8, limits).code(), StatusCode::TooLarge);
    // The pixel count is exactly at its limit here, which leaves the byte limit to refuse it.
    EXPECT_EQ(Bitmap::create(10, 100, PixelFormat::Rgba8, limits).code(), StatusCode::TooLarge);  // 4000 bytes
    // A side of zero is refused as well, with the same code as a frame that is too big, so callers
    // cannot tell the two apart by the code.
    EXPECT_EQ(Bitmap::create(0, 10, PixelFormat::Gray8, limits).code(), StatusCode::TooLarge);
    // Uses the default limits. At eight bytes a pixel the size of this frame does not fit in 64
    // bits, so the check must not rely on a product that has wrapped round.
    EXPECT_EQ(Bitmap::create(0xffffffffu, 0xffffffffu, PixelFormat::Rgba16).code(), StatusCode::TooLarge);
}

// A clone is a separate frame with equal content. Comparing pixels alone would not be enough for
// Indexed8, so the palettes are compared entry by entry too.
TEST(Bitmap, RowsArePackedAndCloneCopiesPixelsAndPalette)
{
    Bitmap frame = testsupport::makePattern(5, 3, PixelFormat::Indexed8, 4);
    // Five one-byte pixels give a stride of 5, with no padding to a multiple of four.
    EXPECT_EQ(frame.stride(), 5u);
    auto copy = frame.clone();
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(testsupport::maxDifference(frame, copy.value()), 0u);
    EXPECT_EQ(copy->palette, frame.palette);
    // Different addresses mean that the copy has pixel storage of its own, and writing to one
    // frame leaves the other as it was.
    EXPECT_NE(copy->data(), frame.data());
}

// Transparency is judged by the values that pixels really have, not by the format or by what the
// palette happens to contain.
TEST(Bitmap, TransparencyIsFoundInAlphaChannelsAndPalettes)
{
    Bitmap rgba = testsupport::makePattern(4, 4, PixelFormat::Rgba8);
    EXPECT_TRUE(rgba.hasTransparency());
    // Alpha is the fourth byte of each pixel, at 4 * x + 3. Once all of them are 255 the answer
    // must change, though the format still has an alpha channel.
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) rgba.row(y)[4 * x + 3] = 255;
    EXPECT_FALSE(rgba.hasTransparency());

    Bitmap indexed = testsupport::makePattern(4, 4, PixelFormat::Indexed8, 8);
    // The starting point: the pattern's own palette is opaque, so what is found later comes from
    // the changes below.
    EXPECT_FALSE(indexed.hasTransparency());
    indexed.palette[7].a = 0;  // an entry that no pixel uses
    // The fill value applies only to the entries that resize adds, so the existing colours stay
    // and the new ones are clear. They lie beyond the indices the pixels use.
    indexed.palette.resize(16, Rgba{0, 0, 0, 0});
    // Taking each index modulo 7 leaves 0 to 6. A pixel that pointed at entry 7 moves to entry 0,
    // so no pixel refers to a clear entry any longer.
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) indexed.row(y)[x] = std::uint8_t(indexed.row(y)[x] % 7);
    EXPECT_FALSE(indexed.hasTransparency());
    // A single pixel that points at the clear entry is enough to turn the answer.
    indexed.row(2)[1] = 7;
    EXPECT_TRUE(indexed.hasTransparency());

    // Alpha is found in a 16-bit layout with two channels as well, while a layout with neither
    // alpha nor palette has none.
    EXPECT_TRUE(testsupport::makePattern(3, 3, PixelFormat::GrayA16).hasTransparency());
    EXPECT_FALSE(testsupport::makePattern(3, 3, PixelFormat::Rgb16).hasTransparency());
}

}  // namespace
