// PNG decoding over libpng. The encoder is in png_encode.cpp.
#include "imaging/formats/png.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include <string>

#include <libdeflate.h>
#include <png.h>

#include "imaging/formats/png_colour.h"
#include "imaging/formats/png_unfilter.h"
#include "imaging/support/deflate.h"
#include "imaging/support/huge_pages.h"

// libpng reports errors through a callback that must not return: we longjmp back into
// readImage(). Everything with a destructor lives in the Reader, built before setjmp, and
// readImage() keeps no such locals of its own, so the jump skips no destructor.

namespace imaging::png {

namespace {

// Ancillary chunks kept in memory at once (text, sPLT, unknown): the default is 1000.
constexpr png_uint_32 kChunkCacheMax = 128;
// The largest ancillary chunk libpng may hold, decompressed. We keep none of them, so a big
// one can only be a waste of memory or an attack.
constexpr png_alloc_size_t kChunkMallocMax = png_alloc_size_t{8} << 20;

struct Reader {
    ByteView bytes;
    std::size_t offset = 0;
    const DecodeLimits* limits = nullptr;

    png_structp png = nullptr;
    png_infop info = nullptr;

    Frame frame;
    Status status;

    ~Reader()
    {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

StatusCode codeForMessage(const char* message)
{
    const std::string_view m = message ? message : "";
    if (m.find("exceeds user limit") != m.npos || m.find("too large") != m.npos) return StatusCode::TooLarge;
    if (m.find("ut of memory") != m.npos) return StatusCode::OutOfMemory;
    return StatusCode::Corrupt;
}

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
    reader->status = Status::error(codeForMessage(message), std::string(message ? message : "error"));
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > reader->bytes.size() - reader->offset) png_error(png, "file is truncated");
    std::memcpy(out, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
}

// Sets the transforms that bring a file's samples to one of our layouts, and names that layout.
PixelFormat setTransforms(png_structp png, png_infop info)
{
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool wide = depth == 16;

    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE:
        png_set_packing(png);  // one index per byte; tRNS stays in the palette
        return PixelFormat::Indexed8;
    case PNG_COLOR_TYPE_GRAY:
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (trns) {
            png_set_tRNS_to_alpha(png);
            return wide ? PixelFormat::GrayA16 : PixelFormat::GrayA8;
        }
        return wide ? PixelFormat::Gray16 : PixelFormat::Gray8;
    case PNG_COLOR_TYPE_RGB:
        if (trns) {
            png_set_tRNS_to_alpha(png);
            return wide ? PixelFormat::Rgba16 : PixelFormat::Rgba8;
        }
        return wide ? PixelFormat::Rgb16 : PixelFormat::Rgb8;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? PixelFormat::GrayA16 : PixelFormat::GrayA8;
    default: return wide ? PixelFormat::Rgba16 : PixelFormat::Rgba8;  // RGB_ALPHA; libpng rejected the rest
    }
}

// Outside readImage() so that the Result temporaries end before libpng runs again.
bool allocateFrame(Reader& r, PixelFormat format)
{
    auto bitmap =
        Bitmap::create(png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info), format, *r.limits);
    if (!bitmap) {
        r.status = bitmap.status();
        return false;
    }
    r.frame.bitmap = std::move(bitmap).value();
    if (png_get_rowbytes(r.png, r.info) != r.frame.bitmap.stride()) {
        r.status = unsupported("unexpected row layout");
        return false;
    }
    if (format != PixelFormat::Indexed8) return true;

    png_colorp colors = nullptr;
    int count = 0;
    if (png_get_PLTE(r.png, r.info, &colors, &count) != PNG_INFO_PLTE || count < 1) {
        r.status = corrupt("palette image without a palette");
        return false;
    }
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    png_get_tRNS(r.png, r.info, &alpha, &alphaCount, nullptr);
    r.frame.bitmap.palette.resize(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const std::uint8_t a = alpha && i < alphaCount ? alpha[i] : 255;
        r.frame.bitmap.palette[i] = Rgba{colors[i].red, colors[i].green, colors[i].blue, a};
    }
    return true;
}

// A palette index past the end of the palette is an error in the file that libpng lets
// through; it shows as opaque black (as libpng's own simplified reader does), so that later
// steps may look every index up.
void coverAllIndices(Bitmap& bitmap)
{
    std::uint8_t highest = 0;
    for (std::uint32_t y = 0; y < bitmap.height(); ++y) {
        const std::uint8_t* row = bitmap.row(y);
        highest = std::max(highest, *std::max_element(row, row + bitmap.width()));
    }
    if (highest >= bitmap.palette.size()) bitmap.palette.resize(std::size_t(highest) + 1, Rgba{0, 0, 0, 255});
}

// ---- The fast path ----------------------------------------------------------------------
// For the common files (8 or 16 bits, grey or RGB with or without alpha, or an 8-bit
// palette, not interlaced) we walk the chunks ourselves, inflate the IDAT data straight into
// the frame's buffer and undo the row filters in place. libpng reads row by row through zlib,
// which is several times slower at inflating and keeps no whole-image view to undo filters in
// bulk; it has no entry point taking a whole zlib stream. Anything this path does not expect,
// damage included, sends the file to libpng, whose checks and error messages are the reference.

constexpr std::uint32_t kPngMaxSide = 0x7fffffffu;

constexpr std::uint32_t tag(const char (&t)[5])
{
    return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
           std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint8_t(t[3]);
}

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
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    const std::size_t chunkLimit = std::min<std::size_t>(kChunkMallocMax, limits.maxBytes);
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
    for (std::size_t at = 8 + 25; at + 12 <= size;) {
        const std::uint32_t length = loadBe32(data + at);
        const std::uint8_t* type = data + at + 4;
        if (length > kPngMaxSide || length > size - at - 12 || !validChunkName(type)) return std::nullopt;
        if (libdeflate_crc32(0, type, length + 4) != loadBe32(type + 4 + length)) return std::nullopt;
        const std::uint8_t* body = type + 4;
        const std::uint32_t t = loadBe32(type);
        at += 12 + std::size_t(length);
        if (t == tag("IDAT")) {
            if (idatDone || length > idatLimit) return std::nullopt;
            c.idat.emplace_back(body, length);
            continue;
        }
        if (length > chunkLimit) return std::nullopt;
        if (!c.idat.empty()) idatDone = true;
        if (t == tag("IEND")) {
            if (length != 0 || c.idat.empty()) return std::nullopt;
            sawIend = true;
            break;
        }
        if (t == tag("PLTE")) {
            if (h.colorType != 3 && h.colorType != 2 && h.colorType != 6) return std::nullopt;
            if (c.plte || idatDone || c.trns || length == 0 || length % 3 != 0 || length > 3 * 256) return std::nullopt;
            c.plte = body, c.plteSize = length / 3;
        } else if (t == tag("tRNS")) {
            // Grey or RGB tRNS becomes an alpha channel: libpng does that.
            if (h.colorType != 3 || !c.plte || c.trns || idatDone || length == 0 || length > c.plteSize)
                return std::nullopt;
            c.trns = body, c.trnsSize = length;
        } else if (t == tag("IHDR") || !(type[0] & 0x20)) {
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

// The frame, or nothing when the file is one for libpng (unusual or damaged). Gives a status
// only for what libpng would refuse in the same way before reading pixels (limits, memory).
// withFrame false: an empty frame stands for one that would decode (see check()).
std::optional<Result<Frame>> decodeFast(ByteView bytes, const DecodeLimits& limits, bool withFrame = true)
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

bool readImage(Reader& r)
{
    if (setjmp(png_jmpbuf(r.png))) return false;

    const png_uint_32 maxSide = png_uint_32(std::min<std::uint64_t>(r.limits->maxPixels, PNG_UINT_31_MAX));
    png_set_user_limits(r.png, maxSide, maxSide);
    png_set_chunk_cache_max(r.png, kChunkCacheMax);
    png_set_chunk_malloc_max(r.png, std::min<png_alloc_size_t>(kChunkMallocMax, r.limits->maxBytes));
    // We keep no metadata: a negative count makes libpng skip every ancillary chunk but tRNS
    // (and any it does not know), sparing the work of parsing (and for iCCP, zTXt and iTXt,
    // of inflating) whatever a file puts there. Their CRC is still checked.
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(r.png, &r, onRead);

    png_read_info(r.png, r.info);
    const PixelFormat format = setTransforms(r.png, r.info);
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (!allocateFrame(r, format)) return false;

    // Straight into the frame's rows. For interlaced files each pass fills in its own pixels
    // of every row, so the frame is complete after the last one.
    Bitmap& bitmap = r.frame.bitmap;
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < bitmap.height(); ++y) png_read_row(r.png, bitmap.row(y), nullptr);
    // Reading on to IEND makes a file cut short after its pixel data fail too. Any APNG
    // frames after the default image are chunks libpng does not know, and are skipped.
    png_read_end(r.png, nullptr);
    return true;
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits) { return decode(bytes, limits, DecodePath::Fast); }

namespace {

// The colour description is read apart from both paths: libpng is told to skip every
// ancillary chunk, and the fast path walks only what it must.
Result<Frame> withColour(Result<Frame> frame, ByteView bytes)
{
    if (frame) frame->colour = readColour(bytes);
    return frame;
}

// What decode() refuses before either path reads the file.
Status screen(ByteView bytes, const DecodeLimits& limits)
{
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return unsupported("not a PNG file");
    // IHDR must come first. Its size is checked here so that an oversized image reports
    // TooLarge rather than whatever libpng's own limit check says.
    if (bytes.size() < 8 + 8 + 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return corrupt("missing IHDR");
    const std::uint32_t width = loadBe32(bytes.data() + 16), height = loadBe32(bytes.data() + 20);
    if (width == 0 || height == 0) return corrupt("zero width or height");
    if (!limits.allows(width, height, 1)) return tooLarge("image too large");
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits, DecodePath path)
{
    if (Status s = screen(bytes, limits); !s.ok()) return s;

    if (path == DecodePath::Fast) {
        if (auto fast = guardAllocation([&] { return decodeFast(bytes, limits); }))
            return withColour(std::move(*fast), bytes);
    }

    Reader r;
    r.bytes = bytes;
    r.limits = &limits;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) return outOfMemory("cannot create the reader");

    if (!readImage(r)) return r.status.ok() ? corrupt("cannot be read") : r.status;
    if (r.frame.bitmap.format() == PixelFormat::Indexed8) coverAllIndices(r.frame.bitmap);
    return withColour(std::move(r.frame), bytes);
}

// The fast path's own walk with the frame left out; whatever it would hand to libpng, libpng
// decodes in full, as decode() would.
Status check(ByteView bytes, const DecodeLimits& limits)
{
    if (Status s = screen(bytes, limits); !s.ok()) return s;
    if (auto fast = guardAllocation([&] { return decodeFast(bytes, limits, false); })) return fast->status();
    auto frame = decode(bytes, limits, DecodePath::LibpngOnly);
    return frame.ok() ? Status{} : frame.status();
}

}  // namespace imaging::png
