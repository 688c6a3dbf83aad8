/*
 * Allocates, copies and inspects frames. Both create and clone end in createWithSpare, which alone
 * sets the dimensions and stride and allocates the pixels, so the frames made here have tightly
 * packed rows. A refused size or failed pixel allocation comes back as a status in the Result.
 * hasTransparency reads the samples, so the frame must be filled first.
 */
#include "imaging/bitmap.h"

#include <cstring>
#include <new>

#include "imaging/support/huge_pages.h"

namespace imaging {

const char* toString(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Gray8: return "Gray8";
    case PixelFormat::Gray16: return "Gray16";
    case PixelFormat::GrayA8: return "GrayA8";
    case PixelFormat::GrayA16: return "GrayA16";
    case PixelFormat::Rgb8: return "Rgb8";
    case PixelFormat::Rgba8: return "Rgba8";
    case PixelFormat::Rgb16: return "Rgb16";
    case PixelFormat::Rgba16: return "Rgba16";
    case PixelFormat::Indexed8: return "Indexed8";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

Result<Bitmap> Bitmap::create(std::uint32_t width, std::uint32_t height, PixelFormat format, const DecodeLimits& limits)
{
    return createWithSpare(width, height, format, 0, limits);
}

Result<Bitmap> Bitmap::createWithSpare(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                       std::size_t spareBytes, const DecodeLimits& limits)
{
    const std::size_t bpp = bytesPerPixel(format);
    if (!limits.allows(width, height, bpp)) return tooLarge("frame size out of bounds");
    Bitmap b;
    b.width_ = width;
    b.height_ = height;
    b.format_ = format;
    // An Rgb16 frame 100 pixels wide has 3 channels of 2 bytes, so 600 bytes a row.
    b.stride_ = std::size_t(width) * bpp;
    // Uninitialised on purpose: every decoder writes each row, and zeroing a large frame costs time.
    b.data_.reset(new (std::nothrow) std::uint8_t[b.stride_ * height + spareBytes]);
    if (!b.data_) return outOfMemory("frame allocation failed");
    preferHugePages(b.data_.get(), b.stride_ * height + spareBytes);
    return b;
}

Result<Bitmap> Bitmap::clone() const
{
    // Unbounded, so that a frame created under limits wider than the defaults can still be cloned.
    auto copy = create(width_, height_, format_, DecodeLimits::unbounded());
    if (!copy) return copy.status();
    // byteSize() leaves out spare bytes, so the clone has none.
    std::memcpy(copy->data(), data(), byteSize());
    copy->palette = palette;
    return copy;
}

bool Bitmap::hasTransparency() const
{
    switch (format_) {
    case PixelFormat::Indexed8: {
        // An opaque palette settles the answer without reading a pixel. Otherwise a transparent
        // entry counts only if some pixel uses it, and an index past the palette's end counts as
        // opaque.
        bool paletteAlpha = false;
        for (const auto& e : palette) paletteAlpha |= e.a != 255;
        if (!paletteAlpha) return false;
        for (std::uint32_t y = 0; y < height_; ++y) {
            const std::uint8_t* p = row(y);
            for (std::uint32_t x = 0; x < width_; ++x)
                if (p[x] < palette.size() && palette[p[x]].a != 255) return true;
        }
        return false;
    }
    case PixelFormat::GrayA8:
    case PixelFormat::Rgba8: {
        // Alpha is the last of n samples: in GrayA8, n is 2 and pixel 3 has its alpha at p[7].
        const int n = channelCount(format_);
        for (std::uint32_t y = 0; y < height_; ++y) {
            const std::uint8_t* p = row(y);
            for (std::uint32_t x = 0; x < width_; ++x)
                if (p[x * n + n - 1] != 255) return true;
        }
        return false;
    }
    case PixelFormat::GrayA16:
    case PixelFormat::Rgba16: {
        const int n = channelCount(format_);
        for (std::uint32_t y = 0; y < height_; ++y) {
            const auto* p = rowAs<std::uint16_t>(y);
            for (std::uint32_t x = 0; x < width_; ++x)
                if (p[x * n + n - 1] != 65535) return true;
        }
        return false;
    }
    default: return false;
    }
}

}  // namespace imaging
