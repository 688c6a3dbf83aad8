#include "imaging/formats/png_fast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <libdeflate.h>

#include "imaging/formats/png_chunks.h"
#include "imaging/formats/png_unfilter.h"
#include "imaging/support/deflate.h"
#include "imaging/support/huge_pages.h"

namespace imaging::png::detail {

namespace {

constexpr std::uint32_t kPngMaxSide = 0x7fffffffu;

bool validChunkName(const std::uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z'))) return false;
    return true;
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What IHDR says, for the files the fast path takes.
struct FastHeader {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colorType = 0;
    PixelFormat format = PixelFormat::Gray8;
};

// The header, when the signature is followed by a whole, sound IHDR of a kind we take.
std::optional<FastHeader> readFastHeader(ByteView bytes)
{
    const std::uint8_t* const data = bytes.data();
    // The signature and the whole IHDR chunk, its CRC included.
    if (bytes.size() < 8 + 25) return std::nullopt;
    if (loadBe32(data + 8) != 13 || libdeflate_crc32(0, data + 12, 17) != loadBe32(data + 29)) return std::nullopt;
    FastHeader h;
    h.width = loadBe32(data + 16), h.height = loadBe32(data + 20);
    h.depth = data[24], h.colorType = data[25];
    if (h.width > kPngMaxSide || h.height > kPngMaxSide || data[26] != 0 || data[27] != 0 || data[28] != 0)
        return std::nullopt;
    const bool wide = h.depth == 16;
    switch (h.colorType) {
    case 0: h.format = wide ? PixelFormat::Gray16 : PixelFormat::Gray8; break;
    case 2: h.format = wide ? PixelFormat::Rgb16 : PixelFormat::Rgb8; break;
    case 3: h.format = PixelFormat::Indexed8; break;
    case 4: h.format = wide ? PixelFormat::GrayA16 : PixelFormat::GrayA8; break;
    case 6: h.format = wide ? PixelFormat::Rgba16 : PixelFormat::Rgba8; break;
    default: return std::nullopt;
    }
    if (h.depth != 8 && !(wide && h.colorType != 3)) return std::nullopt;
    return h;
}

// The chunks the fast path uses, as they lie in the file.
struct FastChunks {
    std::vector<ByteView> idat;
    const std::uint8_t* plte = nullptr;
    std::size_t plteSize = 0;  // entries
    const std::uint8_t* trns = nullptr;
    std::size_t trnsSize = 0;
};

// Walks the chunks after IHDR: every CRC checked, IDATs in one run, nothing critical we do
// not know, and libpng's own bounds on chunk lengths as decode() sets them up for it.
std::optional<FastChunks> walkChunks(ByteView bytes, const FastHeader& h, const DecodeLimits& limits)
{
    const std::size_t chunkLimit = std::min<std::size_t>(kMaxAncillaryBytes, limits.maxBytes);
    std::uint64_t idatLimit = kPngMaxSide;
    {
        const std::uint64_t rowFactor = std::uint64_t(h.width) * bytesPerPixel(h.format) + 1;
        if (h.height <= 0xffffffffu / rowFactor) {
            idatLimit = h.height * rowFactor;
            idatLimit += 6 + 5 * (idatLimit / std::min<std::uint64_t>(rowFactor, 32566) + 1);
            idatLimit = std::min<std::uint64_t>(idatLimit, kPngMaxSide);
        }
        idatLimit = std::max<std::uint64_t>(idatLimit, chunkLimit);
    }

    FastChunks c;
    bool idatDone = false, sawIend = false;
    ChunkWalk walk(bytes, 8 + 25);
    while (const auto chunk = walk.next()) {
        const std::size_t length = chunk->body.size();
        if (length > kPngMaxSide || !validChunkName(chunk->type) || !chunk->crcHolds()) return std::nullopt;
        const std::uint8_t* body = chunk->body.data();
        const std::uint32_t t = chunk->tag;
        if (t == chunkTag("IDAT")) {
            if (idatDone || length > idatLimit) return std::nullopt;
            c.idat.push_back(chunk->body);
            continue;
        }
        if (length > chunkLimit) return std::nullopt;
        if (!c.idat.empty()) idatDone = true;
        if (t == chunkTag("IEND")) {
            if (length != 0 || c.idat.empty()) return std::nullopt;
            sawIend = true;
            break;
        }
        if (t == chunkTag("PLTE")) {
            if (h.colorType != 3 && h.colorType != 2 && h.colorType != 6) return std::nullopt;
            if (c.plte || idatDone || c.trns || length == 0 || length % 3 != 0 || length > 3 * 256) return std::nullopt;
            c.plte = body, c.plteSize = length / 3;
        } else if (t == chunkTag("tRNS")) {
            // Grey or RGB tRNS becomes an alpha channel: libpng does that.
            if (h.colorType != 3 || !c.plte || c.trns || idatDone || length == 0 || length > c.plteSize)
                return std::nullopt;
            c.trns = body, c.trnsSize = length;
        } else if (t == chunkTag("IHDR") || !chunk->ancillary()) {
            return std::nullopt;  // a second header, or a critical chunk we do not know
        }
    }
    if (!sawIend || (h.colorType == 3 && !c.plte)) return std::nullopt;
    return c;
}

// Exactly `filtered` bytes of filtered rows from the whole stream, or false. A stream in
// one chunk goes to libdeflate, the faster inflater; one cut into many chunks is inflated
// by ISA-L from the chunks as they lie, rather than joined into a copy first.
bool inflateRows(const std::vector<ByteView>& idat, std::uint8_t* out, std::size_t filtered)
{
    if (idat.size() != 1) return deflate::inflateZlib(idat, out, filtered);
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
    std::size_t consumed = 0;
    return inflater &&
           libdeflate_zlib_decompress_ex(inflater.get(), idat[0].data(), idat[0].size(), out, filtered, &consumed,
                                         nullptr) == LIBDEFLATE_SUCCESS &&
           consumed == idat[0].size();
}

// Whether the IDAT data would unfilter into the frame on the fast path, without the frame:
// the stream is inflated by the same inflater as inflateRows() takes for it, and every row's
// filter byte is looked at, but nothing is unfiltered. One chunk still needs room for the
// whole stream, as libdeflate inflates only whole streams; many go through a small window.
bool rowsWouldUnfilter(const std::vector<ByteView>& idat, std::size_t rowBytes, std::uint32_t height)
{
    const std::size_t stride = rowBytes + 1;
    const std::size_t filtered = stride * height;
    if (idat.size() != 1) {
        return deflate::inflateZlibInPieces(idat, filtered, [stride](std::size_t offset, ByteView piece) {
            for (std::size_t at = (offset + stride - 1) / stride * stride; at < offset + piece.size(); at += stride)
                if (piece[at - offset] > 4) return false;
            return true;
        });
    }
    const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(filtered);  // throws bad_alloc as the frame would
    preferHugePages(rows.get(), filtered);
    if (!inflateRows(idat, rows.get(), filtered)) return false;
    for (std::size_t at = 0; at < filtered; at += stride)
        if (rows[at] > 4) return false;
    return true;
}

// Unfilters the rows inflated into the bitmap's buffer and packs them towards its start in
// one sweep; 16-bit samples end in native byte order. False for an unknown filter type.
bool unfilterRows(Bitmap& bitmap, int depth)
{
    const std::size_t bpp = bytesPerPixel(bitmap.format());
    const std::size_t n = std::size_t(bitmap.width()) * bpp;
    const UnfilterFn unfilter = unfilterFor(bpp);
    std::vector<std::uint8_t> zeros(n, 0);
    const std::uint8_t* prev = zeros.data();
    std::uint8_t* base = bitmap.data();
    for (std::uint32_t y = 0; y < bitmap.height(); ++y) {
        const std::uint8_t* in = base + std::size_t(y) * (n + 1);
        if (in[0] > 4) return false;
        std::uint8_t* out = base + std::size_t(y) * n;
        unfilter(in[0], in + 1, prev, out, n, bpp);
        prev = out;
    }
    if (depth == 16 && std::endian::native == std::endian::little) {
        std::uint8_t* p = base;
        for (std::size_t i = 0; i < n * bitmap.height(); i += 2) std::swap(p[i], p[i + 1]);
    }
    return true;
}

}  // namespace

void coverAllIndices(Bitmap& bitmap)
{
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < bitmap.height(); ++y) {
        const std::uint8_t* row = bitmap.row(y);
        highest = std::max(highest, *std::max_element(row, row + bitmap.width()));
    }
    if (highest >= bitmap.palette.size()) bitmap.palette.resize(std::size_t(highest) + 1, Rgba{0, 0, 0, 255});
}

std::optional<Result<Frame>> decodeFast(ByteView bytes, const DecodeLimits& limits, bool withFrame)
{
    const auto header = readFastHeader(bytes);
    if (!header) return std::nullopt;
    const auto chunks = walkChunks(bytes, *header, limits);
    if (!chunks) return std::nullopt;

    const std::uint32_t width = header->width, height = header->height;
    const std::size_t bpp = bytesPerPixel(header->format);
    if (!limits.allows(width, height, bpp)) return std::optional<Result<Frame>>(tooLarge("image too large"));
    if (!withFrame)
        return rowsWouldUnfilter(chunks->idat, std::size_t(width) * bpp, height) ? std::optional<Result<Frame>>(Frame{})
                                                                                 : std::nullopt;
    // Room for the filtered rows too: one more byte a row.
    auto made = Bitmap::createWithSpare(width, height, header->format, height, limits);
    if (!made) return std::optional<Result<Frame>>(made.status());
    Frame frame;
    frame.bitmap = std::move(made).value();
    Bitmap& bitmap = frame.bitmap;

    const std::size_t filtered = (std::size_t(width) * bpp + 1) * height;
    if (!inflateRows(chunks->idat, bitmap.data(), filtered) || !unfilterRows(bitmap, header->depth))
        return std::nullopt;
    if (header->colorType == 3) {
        bitmap.palette.resize(chunks->plteSize);
        for (std::size_t i = 0; i < chunks->plteSize; ++i) {
            const std::uint8_t* e = chunks->plte + 3 * i;
            bitmap.palette[i] = Rgba{e[0], e[1], e[2], i < chunks->trnsSize ? chunks->trns[i] : std::uint8_t(255)};
        }
        coverAllIndices(bitmap);
    }
    return std::optional<Result<Frame>>(std::move(frame));
}

}  // namespace imaging::png::detail
