// PNG encoding. We filter the rows and write the chunks ourselves and let libdeflate make the
// zlib stream: on photos it gives files the size of libpng's at zlib level 6 to 9 in a fraction
// of the time, which is most of the cost of writing a PNG. libpng itself has no say here.
#include "png.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <libdeflate.h>

namespace imaging::png {

namespace {

// On the 24 Kodak photos `gm convert` (zlib, adaptive filters) spends about 250 ms of CPU
// per file. Our encoding takes about 31 ms at level 2 for files 1% larger than gm's; level 6
// takes 42 ms for files 1% smaller, level 1 no less time than 2 for files 2% larger.
constexpr int kCompressionLevel = 2;
// IDAT chunks of this size keep the file readable by decoders that hold a whole chunk.
constexpr std::size_t kIdatChunkSize = std::size_t{1} << 20;

enum ColorType : std::uint8_t { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, RgbAlpha = 6 };

struct Layout {
    ColorType colorType;
    int bitDepth;
    std::size_t rowBytes;  // without the filter byte
    std::size_t filterBpp; // the distance to the same byte of the pixel to the left (at least 1)
};

Layout layoutOf(const Bitmap& frame)
{
    const PixelFormat f = frame.format();
    if (f == PixelFormat::Indexed8) {
        const std::size_t n = frame.palette.size();
        const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
        return {Palette, depth, (std::size_t(frame.width()) * depth + 7) / 8, 1};
    }
    const ColorType type = f == PixelFormat::Gray8 || f == PixelFormat::Gray16     ? Gray
                           : f == PixelFormat::GrayA8 || f == PixelFormat::GrayA16 ? GrayAlpha
                           : f == PixelFormat::Rgb8 || f == PixelFormat::Rgb16     ? Rgb
                                                                                   : RgbAlpha;
    return {type, is16Bit(f) ? 16 : 8, frame.stride(), bytesPerPixel(f)};
}

// The frame's row y as PNG stores it: 16-bit samples big-endian, indices packed high bit
// first. 8-bit rows need no change and are given back as they are.
const std::uint8_t* pngRow(const Bitmap& frame, const Layout& layout, std::uint32_t y, std::uint8_t* scratch)
{
    if (frame.format() == PixelFormat::Indexed8) {
        if (layout.bitDepth == 8) return frame.row(y);
        const std::uint8_t* in = frame.row(y);
        const int perByte = 8 / layout.bitDepth;
        std::memset(scratch, 0, layout.rowBytes);
        for (std::uint32_t x = 0; x < frame.width(); ++x) {
            const int shift = 8 - layout.bitDepth * (int(x % perByte) + 1);
            scratch[x / perByte] |= std::uint8_t(in[x] << shift);
        }
        return scratch;
    }
    if (layout.bitDepth == 8 || std::endian::native == std::endian::big) return frame.row(y);
    const std::uint16_t* in = frame.rowAs<std::uint16_t>(y);
    for (std::size_t i = 0; i < layout.rowBytes / 2; ++i) {
        scratch[2 * i] = std::uint8_t(in[i] >> 8);
        scratch[2 * i + 1] = std::uint8_t(in[i]);
    }
    return scratch;
}

// One of the five PNG filters over a row into out (without the filter byte); prev is the
// previous row as stored, all zeros for the first. The first pixel, which has no left
// neighbour, is done apart so that the main loops have no branch and vectorise.
void filterRow(int type, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp, std::uint8_t* out)
{
    const std::size_t head = std::min(bpp, n);
    switch (type) {
    case 0: std::memcpy(out, cur, n); break;
    case 1:
        std::memcpy(out, cur, head);
        for (std::size_t i = bpp; i < n; ++i) out[i] = std::uint8_t(cur[i] - cur[i - bpp]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(cur[i] - prev[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(cur[i] - prev[i] / 2);
        for (std::size_t i = bpp; i < n; ++i) out[i] = std::uint8_t(cur[i] - (cur[i - bpp] + prev[i]) / 2);
        break;
    default:
        // With no left neighbour Paeth always predicts from above.
        for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(cur[i] - prev[i]);
        for (std::size_t i = bpp; i < n; ++i) {
            const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            out[i] = std::uint8_t(cur[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
    }
}

// The usual heuristic: the filter whose output, read as signed bytes, sums smallest.
unsigned long filterCost(const std::uint8_t* row, std::size_t n)
{
    unsigned long sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += unsigned(std::abs(int(std::int8_t(row[i]))));
    return sum;
}

// Rows [begin, end) with their filter bytes into out. Each row's choice looks only at the
// unfiltered rows, so separate runs of rows can be done at the same time.
void filterRows(const Bitmap& frame, const Layout& layout, std::uint32_t begin, std::uint32_t end, std::uint8_t* out)
{
    const std::size_t n = layout.rowBytes;
    std::vector<std::uint8_t> scratch(2 * n), zeros(n, 0), trial(5 * n);
    const std::uint8_t* prev = zeros.data();
    if (begin > 0) prev = pngRow(frame, layout, begin - 1, scratch.data() + ((begin - 1) % 2) * n);
    for (std::uint32_t y = begin; y < end; ++y) {
        const std::uint8_t* cur = pngRow(frame, layout, y, scratch.data() + (y % 2) * n);
        std::uint8_t* dst = out + std::size_t(y) * (n + 1);
        if (layout.colorType == Palette) {
            dst[0] = 0;
            std::memcpy(dst + 1, cur, n);
        } else {
            int best = 0;
            unsigned long bestCost = ~0ul;
            for (int type = 0; type < 5; ++type) {
                filterRow(type, cur, prev, n, layout.filterBpp, trial.data() + type * n);
                const unsigned long cost = filterCost(trial.data() + type * n, n);
                if (cost < bestCost) bestCost = cost, best = type;
            }
            dst[0] = std::uint8_t(best);
            std::memcpy(dst + 1, trial.data() + best * n, n);
        }
        prev = cur;
    }
}

// Every row with its filter byte, ready to compress. Palette images compress best
// unfiltered; for the rest each row takes the filter the heuristic picks. The lower half of
// a large frame is filtered on a second thread.
std::vector<std::uint8_t> filterImage(const Bitmap& frame, const Layout& layout)
{
    const std::size_t n = layout.rowBytes;
    std::vector<std::uint8_t> out((n + 1) * frame.height());
    const std::uint32_t h = frame.height();
    const bool split = layout.colorType != Palette && (n + 1) * h >= (std::size_t{256} << 10) && h >= 2 &&
                       std::thread::hardware_concurrency() > 1;
    if (!split) {
        filterRows(frame, layout, 0, h, out.data());
        return out;
    }
    const std::uint32_t middle = h / 2;
    std::exception_ptr failure;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                filterRows(frame, layout, middle, h, out.data());
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        filterRows(frame, layout, middle, h, out.data());  // no second thread: this one does it
    }
    try {
        filterRows(frame, layout, 0, middle, out.data());
    } catch (...) {
        if (helper.joinable()) helper.join();
        throw;
    }
    if (helper.joinable()) helper.join();
    if (failure) std::rethrow_exception(failure);
    return out;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void putBE32(Bytes& out, std::uint32_t v)
{
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

void putChunk(Bytes& out, const char type[4], const std::uint8_t* data, std::size_t size)
{
    putBE32(out, std::uint32_t(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    putBE32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

Result<Bytes> encodeChecked(const Bitmap& frame)
{
    const Layout layout = layoutOf(frame);
    if (frame.format() == PixelFormat::Indexed8) {
        const std::size_t n = frame.palette.size();
        if (n == 0 || n > 256) return encodeFailed("PNG: a palette needs 1 to 256 entries");
        for (std::uint32_t y = 0; y < frame.height(); ++y) {
            const std::uint8_t* row = frame.row(y);
            if (*std::max_element(row, row + frame.width()) >= n) return encodeFailed("PNG: index outside the palette");
        }
    }

    const std::vector<std::uint8_t> filtered = filterImage(frame, layout);
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(kCompressionLevel));
    if (!compressor) return Status::error(StatusCode::OutOfMemory, "PNG: cannot create the compressor");
    std::vector<std::uint8_t> zlib(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
    const std::size_t zlibSize = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), zlib.data(), zlib.size());
    if (zlibSize == 0) return encodeFailed("PNG: compression failed");

    Bytes out;
    out.reserve(zlibSize + zlibSize / kIdatChunkSize * 12 + 1024);
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.insert(out.end(), kSignature, kSignature + 8);

    std::uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = std::uint8_t(frame.width() >> (24 - 8 * i));
        ihdr[4 + i] = std::uint8_t(frame.height() >> (24 - 8 * i));
    }
    ihdr[8] = std::uint8_t(layout.bitDepth);
    ihdr[9] = layout.colorType;  // compression, filter method and interlace stay 0
    putChunk(out, "IHDR", ihdr, sizeof ihdr);

    if (layout.colorType == Palette) {
        std::vector<std::uint8_t> plte, trns;
        for (const Rgba& e : frame.palette) plte.insert(plte.end(), {e.r, e.g, e.b});
        for (const Rgba& e : frame.palette) trns.push_back(e.a);
        // tRNS only as far as the last entry that is not opaque; none when all are.
        while (!trns.empty() && trns.back() == 255) trns.pop_back();
        putChunk(out, "PLTE", plte.data(), plte.size());
        if (!trns.empty()) putChunk(out, "tRNS", trns.data(), trns.size());
    }
    for (std::size_t at = 0; at < zlibSize; at += kIdatChunkSize)
        putChunk(out, "IDAT", zlib.data() + at, std::min(kIdatChunkSize, zlibSize - at));
    putChunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace

FormatSet acceptedFormats()
{
    return FormatSet{PixelFormat::Gray8,  PixelFormat::Gray16, PixelFormat::GrayA8, PixelFormat::GrayA16, PixelFormat::Rgb8,
                     PixelFormat::Rgba8,  PixelFormat::Rgb16,  PixelFormat::Rgba16, PixelFormat::Indexed8}
        .withPaletteAlpha();
}

Result<Bytes> encode(const Bitmap& frame)
{
    if (frame.empty()) return encodeFailed("PNG: empty frame");
    if (frame.width() > 0x7fffffffu || frame.height() > 0x7fffffffu) return encodeFailed("PNG: frame too large");
    try {
        return encodeChecked(frame);
    } catch (const std::bad_alloc&) {
        return Status::error(StatusCode::OutOfMemory, "PNG: out of memory");
    }
}

}  // namespace imaging::png
