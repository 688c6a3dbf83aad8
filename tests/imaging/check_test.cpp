// check() against decode(): over damaged copies of every format a copy can be made of, the
// lighter check takes exactly the files the full decode takes, with the same status.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <libdeflate.h>

#include "conversion/source_fixtures.h"
#include "imaging/imaging.h"
#include "support/fixtures.h"
#include "support/jpeg_writer.h"

using namespace imaging;

namespace {

// ---- JPEG files of the kinds the check reads differently -------------------------------

struct JpegKind {
    J_COLOR_SPACE space = JCS_YCbCr;  // JCS_GRAYSCALE, JCS_YCbCr or JCS_CMYK
    int hSamp = 2, vSamp = 2;         // of the first component
    bool progressive = false;
    bool sequentialScans = false;  // one scan per component, not progressive
    bool arithmetic = false;
    unsigned restartRows = 0;
};

Bytes jpegFile(std::uint32_t w, std::uint32_t h, const JpegKind& k)
{
    const int components = k.space == JCS_GRAYSCALE ? 1 : k.space == JCS_CMYK ? 4 : 3;
    Bytes pixels(std::size_t(w) * h * components);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t((i * 37 + i / 97 * 11) ^ (i >> 5));
    std::vector<jpeg_scan_info> scans;
    if (k.sequentialScans)
        for (int ci = 0; ci < components; ++ci) scans.push_back({1, {ci, 0, 0, 0}, 0, 63, 0, 0});
    return testsupport::writeJpeg(pixels.data(), w, h, k.space == JCS_YCbCr ? JCS_RGB : k.space,
                                  {.progressive = k.progressive,
                                   .hSamp = components > 1 ? k.hSamp : 1,
                                   .vSamp = components > 1 ? k.vSamp : 1,
                                   .quality = 85,
                                   .arithmetic = k.arithmetic,
                                   .restartRows = k.restartRows,
                                   .script = scans.empty() ? nullptr : scans.data(),
                                   .scans = int(scans.size())});
}

// ---- PNG files laid out by hand, so that damage can keep every chunk's CRC good ----------

void putBE32(Bytes& b, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

void chunk(Bytes& png, const char* type, const Bytes& body)
{
    putBE32(png, std::uint32_t(body.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    putBE32(png, std::uint32_t(libdeflate_crc32(0, png.data() + start, png.size() - start)));
}

// Every chunk's CRC made right again after the bytes were changed.
Bytes withGoodCrcs(Bytes png)
{
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
                                     std::uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (length > png.size() - at - 12) break;
        const std::uint32_t crc = std::uint32_t(libdeflate_crc32(0, png.data() + at + 4, length + 4));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = std::uint8_t(crc >> (24 - 8 * i));
        at += 12 + length;
    }
    return png;
}

struct PngKind {
    std::uint8_t colorType = 2, depth = 8;
    bool interlaced = false;
    std::size_t idatPiece = 0;  // 0: the stream in one IDAT chunk
    int level = 6;              // 0: stored blocks, so filter bytes lie open in the file
};

// Pixel bytes of every row with its filter byte (all five kinds, in turn), as one stream
// would hold them for a w × h image; Adam7 passes one after another when interlaced.
Bytes filteredRows(std::uint32_t w, std::uint32_t h, const PngKind& k)
{
    const unsigned channels = k.colorType == 0 || k.colorType == 3 ? 1
                              : k.colorType == 4                   ? 2
                              : k.colorType == 2                   ? 3
                                                                   : 4;
    const std::size_t bitsPerPixel = std::size_t(channels) * k.depth;
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const std::vector<Pass> passes = k.interlaced
                                         ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                         : std::vector<Pass>{{0, 0, 1, 1}};
    Bytes rows;
    unsigned n = 0;
    for (const Pass& p : passes) {
        const std::uint32_t cols = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0,
                            lines = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
        if (!cols) continue;
        for (std::uint32_t y = 0; y < lines; ++y, ++n) {
            rows.push_back(std::uint8_t(n % 5));
            // Palette indices stay inside the 16-entry palette.
            for (std::size_t i = 0; i < (cols * bitsPerPixel + 7) / 8; ++i)
                rows.push_back(k.colorType == 3 ? std::uint8_t((i + n) % 16) : std::uint8_t(i * 7 + n * 13 + (i >> 3)));
        }
    }
    return rows;
}

Bytes pngFromRows(std::uint32_t w, std::uint32_t h, const PngKind& k, const Bytes& rows)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    putBE32(ihdr, w);
    putBE32(ihdr, h);
    ihdr.insert(ihdr.end(), {k.depth, k.colorType, 0, 0, std::uint8_t(k.interlaced ? 1 : 0)});
    chunk(png, "IHDR", ihdr);
    if (k.colorType == 3) {
        Bytes plte, trns;
        for (int i = 0; i < 16; ++i) {
            plte.insert(plte.end(), {std::uint8_t(i * 16), std::uint8_t(255 - i * 9), std::uint8_t(i * 5)});
            trns.push_back(std::uint8_t(255 - i));
        }
        chunk(png, "PLTE", plte);
        chunk(png, "tRNS", trns);
    }
    chunk(png, "tEXt", Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'});

    libdeflate_compressor* compressor = libdeflate_alloc_compressor(k.level);
    Bytes z(libdeflate_zlib_compress_bound(compressor, rows.size()));
    z.resize(libdeflate_zlib_compress(compressor, rows.data(), rows.size(), z.data(), z.size()));
    libdeflate_free_compressor(compressor);
    const std::size_t piece = k.idatPiece ? k.idatPiece : z.size();
    for (std::size_t at = 0; at < z.size(); at += piece)
        chunk(png, "IDAT",
              Bytes(z.begin() + std::ptrdiff_t(at), z.begin() + std::ptrdiff_t(std::min(z.size(), at + piece))));
    chunk(png, "IEND", {});
    return png;
}

Bytes pngFile(std::uint32_t w, std::uint32_t h, const PngKind& k)
{
    return pngFromRows(w, h, k, filteredRows(w, h, k));
}

// ---- The table ------------------------------------------------------------------------

struct Damaged {
    std::string name;
    Bytes bytes;
    DecodeLimits limits;
};

// One kind of source file. Each row's file is damaged in every generic way (cut short,
// bytes changed, limits just under its needs), up to budget copies of each; extra adds the
// damage only that format can show. A new format needs only a row.
struct SourceRow {
    std::string name;
    std::function<Bytes()> make;
    std::size_t budget;  // copies per kind of damage; the whole file where it is smaller
    std::function<std::vector<Damaged>(const Bytes&)> extra = nullptr;
};

void PrintTo(const SourceRow& row, std::ostream* os) { *os << row.name; }

std::vector<std::size_t> positions(std::size_t size, std::size_t budget)
{
    std::vector<std::size_t> at;
    const std::size_t step = std::max<std::size_t>(1, size / std::max<std::size_t>(1, budget));
    for (std::size_t i = 0; i < size; i += step) at.push_back(i);
    for (std::size_t i = size > 8 ? size - 8 : 0; i < size; ++i) at.push_back(i);  // the file's end, always
    return at;
}

std::vector<Damaged> damagedCopies(const SourceRow& row)
{
    const Bytes file = row.make();
    std::vector<Damaged> out{{"intact", file, {}}};
    for (std::size_t n : positions(file.size(), row.budget))
        out.push_back({"cut at " + std::to_string(n), Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)), {}});
    for (std::size_t at : positions(file.size(), row.budget)) {
        for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
            Bytes b = file;
            b[at] ^= mask;
            out.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(mask), std::move(b), {}});
        }
    }
    // Limits around what the file needs: every decoder sizes its buffers from the header.
    const auto decoded = decode(file);
    if (decoded.ok()) {
        const Bitmap& f = decoded->frame.bitmap;
        const std::uint64_t pixels = std::uint64_t(f.width()) * f.height();
        for (std::uint64_t p : {pixels - 1, pixels}) {
            DecodeLimits l;
            l.maxPixels = p;
            out.push_back({"at most " + std::to_string(p) + " pixels", file, l});
        }
        const std::size_t step = std::max<std::size_t>(1, f.byteSize() * 4 / std::min<std::size_t>(row.budget, 96));
        for (std::size_t b = 64; b < f.byteSize() * 4; b += step) {
            DecodeLimits l;
            l.maxBytes = b;
            out.push_back({"at most " + std::to_string(b) + " bytes", file, l});
        }
    }
    if (row.extra)
        for (Damaged& d : row.extra(file)) out.push_back(std::move(d));
    return out;
}

// PNG damage that keeps every CRC good, so that it reaches the pixel data's own checks.
std::vector<Damaged> pngDamage(const Bytes& file, std::uint32_t w, std::uint32_t h, const PngKind& k)
{
    std::vector<Damaged> out;
    for (std::size_t at = 8; at < file.size(); ++at) {
        Bytes b = file;
        b[at] ^= at % 2 ? 0x04 : 0x81;
        out.push_back({"byte " + std::to_string(at) + " changed, CRCs good", withGoodCrcs(std::move(b)), {}});
    }
    const Bytes rows = filteredRows(w, h, k);
    const std::size_t stride = rows.size() / h;  // not interlaced
    for (std::size_t y : {std::size_t{0}, std::size_t(h / 2), std::size_t(h - 1)}) {
        for (std::uint8_t type : {5, 255}) {
            Bytes r = rows;
            r[y * stride] = type;
            out.push_back(
                {"filter " + std::to_string(type) + " on row " + std::to_string(y), pngFromRows(w, h, k, r), {}});
        }
    }
    Bytes shortRows(rows.begin(), rows.end() - 1), longRows = rows;
    longRows.push_back(0);
    out.push_back({"a byte of pixel data missing", pngFromRows(w, h, k, shortRows), {}});
    out.push_back({"a byte of pixel data too many", pngFromRows(w, h, k, longRows), {}});
    // Bytes after the zlib stream inside the last IDAT: find IEND and grow the chunk before it.
    Bytes trailing = file;
    const std::size_t iend = trailing.size() - 12, lastIdat = [&] {
        std::size_t at = 8, last = 0;
        while (at + 12 <= trailing.size() && at < iend) {
            if (std::equal(trailing.begin() + std::ptrdiff_t(at + 4), trailing.begin() + std::ptrdiff_t(at + 8),
                           "IDAT"))
                last = at;
            at += 12 + (std::size_t(trailing[at]) << 24 | std::size_t(trailing[at + 1]) << 16 |
                        std::size_t(trailing[at + 2]) << 8 | trailing[at + 3]);
        }
        return last;
    }();
    const std::size_t lastLength = iend - lastIdat - 12;
    trailing.insert(trailing.begin() + std::ptrdiff_t(iend - 4), {0, 0});
    for (int i = 0; i < 4; ++i) trailing[lastIdat + i] = std::uint8_t((lastLength + 2) >> (24 - 8 * i));
    out.push_back({"bytes after the zlib stream", withGoodCrcs(std::move(trailing)), {}});
    return out;
}

SourceRow pngRow(std::string name, std::uint32_t w, std::uint32_t h, PngKind k)
{
    return {std::move(name), [=] { return pngFile(w, h, k); }, 400,
            [=](const Bytes& file) { return k.interlaced ? std::vector<Damaged>{} : pngDamage(file, w, h, k); }};
}

SourceRow jpegRow(std::string name, std::uint32_t w, std::uint32_t h, JpegKind k)
{
    // Every byte of these small files, cut there and changed there.
    return {std::move(name), [=] { return jpegFile(w, h, k); }, 100000};
}

SourceRow fixtureRow(Container c, std::size_t budget)
{
    return {toString(c), [c] { return fixtures::sourceFile(c); }, budget};
}

std::vector<SourceRow> sourceRows()
{
    return {
        jpegRow("jpeg_420", 41, 23, {}),
        jpegRow("jpeg_444_restarts", 33, 17, {.hSamp = 1, .vSamp = 1, .restartRows = 1}),
        jpegRow("jpeg_422_progressive", 40, 24, {.hSamp = 2, .vSamp = 1, .progressive = true}),
        jpegRow("jpeg_sequential_scans", 24, 16, {.sequentialScans = true}),
        jpegRow("jpeg_grey", 30, 20, {.space = JCS_GRAYSCALE}),
        jpegRow("jpeg_cmyk", 17, 9, {.space = JCS_CMYK, .hSamp = 1, .vSamp = 1}),
        jpegRow("jpeg_arithmetic", 24, 16, {.arithmetic = true}),
        pngRow("png_rgb_one_idat", 13, 9, {}),
        pngRow("png_rgb_many_idat", 13, 9, {.idatPiece = 7}),
        pngRow("png_rgba16_stored", 5, 4, {.colorType = 6, .depth = 16, .level = 0}),
        pngRow("png_grey_alpha_stored_many_idat", 9, 6, {.colorType = 4, .idatPiece = 16, .level = 0}),
        pngRow("png_palette", 11, 7, {.colorType = 3}),
        pngRow("png_grey_2bit", 11, 7, {.colorType = 0, .depth = 2}),
        pngRow("png_interlaced", 13, 9, {.interlaced = true, .idatPiece = 20}),
        fixtureRow(Container::Bmp, 300),
        fixtureRow(Container::Gif, 300),
        fixtureRow(Container::Tiff, 200),
        fixtureRow(Container::JpegXr, 8),  // each decode runs in a child process
        fixtureRow(Container::Ico, 200),
        fixtureRow(Container::Webp, 200),
    };
}

class CheckAgainstDecode : public ::testing::TestWithParam<SourceRow> {};

TEST_P(CheckAgainstDecode, SameVerdictOnEveryDamagedCopy)
{
    std::size_t passed = 0, failed = 0;
    for (const Damaged& d : damagedCopies(GetParam())) {
        SCOPED_TRACE(d.name);
        const auto decoded = decode(d.bytes, d.limits);
        const auto checked = check(d.bytes, d.limits);
        ASSERT_EQ(checked.ok(), decoded.ok()) << (decoded.ok() ? checked.status().message : decoded.status().message);
        if (checked.ok()) {
            EXPECT_EQ(checked.value(), decoded->container);
            ++passed;
        } else {
            EXPECT_EQ(checked.code(), decoded.code()) << checked.status().message << " / " << decoded.status().message;
            ++failed;
        }
    }
    // The table means something only if it holds files of both kinds.
    EXPECT_GT(passed, 0u);
    EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Check, CheckAgainstDecode, ::testing::ValuesIn(sourceRows()),
                         [](const auto& info) { return info.param.name; });

TEST(Check, ContentWithoutADecoderFails)
{
    EXPECT_EQ(check(Bytes{}).code(), StatusCode::Unsupported);
    EXPECT_EQ(check(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}).code(), StatusCode::Unsupported);
}

}  // namespace
