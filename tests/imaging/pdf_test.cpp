// PDF documents through poppler: the first page's size at 150 dpi, its boxes and turn, the
// white paper, and the damaged, locked and hostile forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/formats/pdf.h"
#include "support/fixtures.h"

using namespace imaging;
using testsupport::pixelAt;

namespace {

struct Page {
    std::string content;  // its drawing operators
    std::string extra;    // more of the page's dictionary: CropBox, Rotate
    std::string mediaBox = "0 0 72 144";
};

Page page(std::string content, std::string extra = "", std::string mediaBox = "0 0 72 144")
{
    return {std::move(content), std::move(extra), std::move(mediaBox)};
}

// A document of these pages, with a cross-reference table whose offsets hold; trailerExtra
// goes into the trailer (an Encrypt dictionary, say).
Bytes document(const std::vector<Page>& pages, const std::string& trailerExtra = "")
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        object("<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "] " + p.extra + " /Contents " +
               std::to_string(4 + 2 * i) + " 0 R >>");
        object("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content + "\nendstream");
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t at : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R " + trailerExtra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return Bytes(pdf.begin(), pdf.end());
}

// Red over the left half of a 72 × 144 point page (1 × 2 inches).
const std::string kRedLeftHalf = "1 0 0 rg 0 0 36 144 re f";

const testsupport::Rgba16 kRed{65535, 0, 0, 65535}, kWhite{65535, 65535, 65535, 65535};

struct PageRow {
    const char* name;
    std::vector<Page> pages;
    std::uint32_t width, height;
    // Where the page should be red (none: nowhere) and where white (the paper).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> red;
    std::uint32_t whiteX, whiteY;
};

TEST(PdfDecode, RendersTheFirstPageAt150DpiOnWhite)
{
    const PageRow rows[] = {
        {"plain", {page(kRedLeftHalf)}, 150, 300, {{10, 150}}, 140, 150},
        // 792 points at 150 dpi are 1650 pixels exactly, not one more by a rounding error.
        {"letter_in_whole_pixels", {page("", "", "0 0 612 792")}, 1275, 1650, std::nullopt, 600, 800},
        {"fractional_size_rounded_up",
         {page("1 0 0 rg 0 0 10 10 re f", "", "0 0 100.3 50")},
         209,
         105,
         {{2, 102}},
         100,
         50},
        // A quarter turn clockwise: the left half comes to the top.
        {"turned", {page(kRedLeftHalf, "/Rotate 90")}, 300, 150, {{150, 10}}, 150, 140},
        // The crop box shows the right half alone: no red.
        {"cropped", {page(kRedLeftHalf, "/CropBox [36 0 72 144]")}, 75, 300, std::nullopt, 70, 150},
        {"box_not_at_the_origin",
         {page("1 0 0 rg 100 200 36 144 re f", "", "100 200 172 344")},
         150,
         300,
         {{10, 150}},
         140,
         150},
        {"first_of_two",
         {page(kRedLeftHalf), page("0 0 1 rg 0 0 720 720 re f", "", "0 0 720 720")},
         150,
         300,
         {{10, 150}},
         140,
         150},
    };
    for (const PageRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = pdf::decode(document(row.pages), {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        const Bitmap& b = decoded->bitmap;
        EXPECT_EQ(b.format(), PixelFormat::Rgb8);
        ASSERT_EQ(b.width(), row.width);
        ASSERT_EQ(b.height(), row.height);
        if (row.red) {
            EXPECT_EQ(pixelAt(b, row.red->first, row.red->second), kRed);
        } else {
            for (std::uint32_t y = 0; y < b.height(); ++y)
                for (std::uint32_t x = 0; x < b.width(); ++x) ASSERT_EQ(pixelAt(b, x, y), kWhite) << x << "," << y;
        }
        EXPECT_EQ(pixelAt(b, row.whiteX, row.whiteY), kWhite);
        EXPECT_TRUE(decoded->colour.empty());
    }
}

// A document whose Encrypt dictionary takes no empty password.
Bytes locked()
{
    const std::string hex32(64, 'A');
    return document({page(kRedLeftHalf)}, "/Encrypt << /Filter /Standard /V 1 /R 2 /O <" + hex32 + "> /U <" + hex32 +
                                              "> /P -4 >> /ID [<00112233445566778899AABBCCDDEEFF> "
                                              "<00112233445566778899AABBCCDDEEFF>]");
}

struct FailRow {
    const char* name;
    Bytes file;
    StatusCode code;
};

TEST(PdfDecode, DamagedLockedAndHostileDocumentsFail)
{
    const Bytes whole = document({page(kRedLeftHalf)});
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const FailRow rows[] = {
        {"header_alone", text("%PDF-1.4\n"), StatusCode::Corrupt},
        {"cut_before_the_pages", Bytes(whole.begin(), whole.begin() + 60), StatusCode::Corrupt},
        {"no_pages", document({}), StatusCode::Corrupt},
        {"locked_by_a_password", locked(), StatusCode::Unsupported},
        {"page_of_a_kilometre", document({page("", "", "0 0 2834645 2834645")}), StatusCode::TooLarge},
    };
    for (const FailRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = pdf::decode(row.file, {});
        EXPECT_EQ(decoded.code(), row.code) << decoded.status().message;
    }
}

TEST(PdfDecode, HoldsThePageToTheLimits)
{
    DecodeLimits limits;
    limits.maxPixels = 150 * 300;
    EXPECT_TRUE(pdf::decode(document({page("")}), limits).ok());
    limits.maxPixels -= 1;
    EXPECT_EQ(pdf::decode(document({page("")}), limits).code(), StatusCode::TooLarge);
}

}  // namespace
