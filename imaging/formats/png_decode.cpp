// PNG decoding over libpng, after the fast path (png_fast.cpp) for the files it takes. The
// encoder is in png_encode.cpp.
#include "imaging/formats/png.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>

#include <png.h>

#include "imaging/formats/png_chunks.h"
#include "imaging/formats/png_colour.h"
#include "imaging/formats/png_fast.h"

// libpng reports errors through a callback that must not return: we longjmp back into
// readImage(). Everything with a destructor lives in the Reader, built before setjmp, and
// readImage() keeps no such locals of its own, so the jump skips no destructor.

namespace imaging::png {

using detail::coverAllIndices;
using detail::decodeFast;

namespace {

// Ancillary chunks kept in memory at once (text, sPLT, unknown): the default is 1000.
constexpr png_uint_32 kChunkCacheMax = 128;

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

bool readImage(Reader& r)
{
    if (setjmp(png_jmpbuf(r.png))) return false;

    const png_uint_32 maxSide = png_uint_32(std::min<std::uint64_t>(r.limits->maxPixels, PNG_UINT_31_MAX));
    png_set_user_limits(r.png, maxSide, maxSide);
    png_set_chunk_cache_max(r.png, kChunkCacheMax);
    png_set_chunk_malloc_max(r.png, std::min<png_alloc_size_t>(kMaxAncillaryBytes, r.limits->maxBytes));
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
