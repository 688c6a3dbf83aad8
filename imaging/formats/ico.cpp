// ICO reading: the icon directory, then its first entry, stored either as a PNG file or as a
// BMP-style DIB followed by a 1-bit AND mask (set bits are transparent).
#include "imaging/formats/ico.h"

#include <new>

#include "imaging/container.h"
#include "imaging/convert.h"
#include "imaging/formats/bmp.h"
#include "imaging/formats/png.h"

namespace imaging::ico {

namespace {

constexpr std::size_t kDirSize = 6, kEntrySize = 16;

Result<Frame> decodeDib(ByteView dib, const DecodeLimits& limits)
{
    auto decoded = bmp::decodeIconDib(dib, limits);
    if (!decoded) return decoded.status();
    bmp::IconDib& icon = decoded.value();
    // 32-bit icons carry their own alpha; the AND mask is only a fallback for old viewers.
    if (icon.alphaUsed) return std::move(icon.frame);

    Bitmap& colour = icon.frame.bitmap;
    const std::uint32_t w = colour.width(), h = colour.height();
    const std::uint64_t stride = (std::uint64_t(w) + 31) / 32 * 4;
    // As with the colour rows, the last row's padding may be missing.
    if (icon.maskOffset > dib.size() || dib.size() - icon.maskOffset < stride * (h - 1) + (w + 7) / 8) return corrupt("icon AND mask cut short");
    if (!limits.allows(w, h, 4)) return tooLarge("icon size over the limits");
    Bitmap rgba;
    if (colour.format() == PixelFormat::Rgba8) {
        rgba = std::move(colour);
    } else {
        auto converted = convertTo(colour, PixelFormat::Rgba8);
        if (!converted) return converted.status();
        rgba = std::move(converted).value();
    }
    const std::uint8_t* mask = dib.data() + icon.maskOffset;
    for (std::uint32_t s = 0; s < h; ++s) {
        const std::uint8_t* bits = mask + std::size_t(stride) * s;
        std::uint8_t* dst = rgba.row(icon.topDown ? s : h - 1 - s);
        for (std::uint32_t x = 0; x < w; ++x) dst[4 * x + 3] = (bits[x / 8] >> (7 - x % 8) & 1) ? 0 : 255;
    }
    return Frame{std::move(rgba), 1};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    if (bytes.size() < kDirSize) return corrupt("icon directory cut short");
    if (loadLe16(bytes, 0) != 0 || loadLe16(bytes, 2) != 1) return unsupported("not an icon file");
    const std::size_t count = loadLe16(bytes, 4);
    if (count == 0) return corrupt("icon holds no images");
    const std::size_t dirEnd = kDirSize + kEntrySize * count;
    if (bytes.size() < dirEnd) return corrupt("icon directory cut short");

    const std::uint32_t size = loadLe32(bytes, kDirSize + 8), offset = loadLe32(bytes, kDirSize + 12);
    if (offset < dirEnd || offset > bytes.size() || size == 0 || size > bytes.size() - offset)
        return corrupt("icon entry lies outside the file");
    const ByteView image = bytes.subspan(offset, size);
    if (sniff(image) == Container::Png) return png::decode(image, limits);
    try {
        return decodeDib(image, limits);
    } catch (const std::bad_alloc&) {
        return Status::error(StatusCode::OutOfMemory, "out of memory reading icon");
    }
}

}  // namespace imaging::ico
