// An in-memory frame: pixels in one of a few layouts, with a palette for indexed frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "imaging/decode_limits.h"
#include "imaging/status.h"
#include "imaging/support/bytes.h"

namespace imaging {

// Samples are in R, G, B, A order; 16-bit samples are native-endian uint16_t.
// Alpha is straight (not premultiplied). Indexed8 holds one palette index per byte.
enum class PixelFormat : std::uint8_t {
    Gray8,
    Gray16,
    GrayA8,
    GrayA16,
    Rgb8,
    Rgba8,
    Rgb16,
    Rgba16,
    Indexed8,
};

constexpr int channelCount(PixelFormat f)
{
    switch (f) {
    case PixelFormat::Gray8:
    case PixelFormat::Gray16:
    case PixelFormat::Indexed8: return 1;
    case PixelFormat::GrayA8:
    case PixelFormat::GrayA16: return 2;
    case PixelFormat::Rgb8:
    case PixelFormat::Rgb16: return 3;
    case PixelFormat::Rgba8:
    case PixelFormat::Rgba16: return 4;
    }
    return 0;
}
constexpr bool is16Bit(PixelFormat f)
{
    return f == PixelFormat::Gray16 || f == PixelFormat::GrayA16 || f == PixelFormat::Rgb16 || f == PixelFormat::Rgba16;
}
constexpr bool hasAlphaChannel(PixelFormat f)
{
    return f == PixelFormat::GrayA8 || f == PixelFormat::GrayA16 || f == PixelFormat::Rgba8 || f == PixelFormat::Rgba16;
}
constexpr bool isGray(PixelFormat f)
{
    return f == PixelFormat::Gray8 || f == PixelFormat::Gray16 || f == PixelFormat::GrayA8 || f == PixelFormat::GrayA16;
}
constexpr std::size_t bytesPerPixel(PixelFormat f) { return std::size_t(channelCount(f)) * (is16Bit(f) ? 2 : 1); }

const char* toString(PixelFormat f);

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A set of pixel formats, as an encoder declares what it takes.
class FormatSet {
public:
    constexpr FormatSet() = default;
    constexpr FormatSet(std::initializer_list<PixelFormat> formats)
    {
        for (auto f : formats) bits_ |= bit(f);
    }
    constexpr bool contains(PixelFormat f) const { return (bits_ & bit(f)) != 0; }

    // Whether Indexed8 frames may carry transparent palette entries (PNG's tRNS, GIF's
    // transparent index). Without it a frame with palette transparency goes to an alpha layout.
    constexpr FormatSet withPaletteAlpha() const
    {
        FormatSet s = *this;
        s.paletteAlpha_ = true;
        return s;
    }
    constexpr bool paletteAlpha() const { return paletteAlpha_; }

private:
    static constexpr std::uint32_t bit(PixelFormat f) { return std::uint32_t{1} << unsigned(f); }
    std::uint32_t bits_ = 0;
    bool paletteAlpha_ = false;
};

class Bitmap {
public:
    Bitmap() = default;
    Bitmap(Bitmap&&) noexcept = default;
    Bitmap& operator=(Bitmap&&) noexcept = default;
    Bitmap(const Bitmap&) = delete;  // frames are large: copies are explicit (clone)
    Bitmap& operator=(const Bitmap&) = delete;

    // Allocates an uninitialised frame after checking it against the limits.
    // Rows are tightly packed: stride == width * bytesPerPixel(format).
    static Result<Bitmap> create(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                 const DecodeLimits& limits = {});
    // The same with spareBytes more allocated past the last row, for a decoder that fills the
    // buffer with something slightly larger than the pixels (PNG's filtered rows) and packs
    // it in place, so that it needs no second full-size buffer.
    static Result<Bitmap> createWithSpare(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                          std::size_t spareBytes, const DecodeLimits& limits = {});
    Result<Bitmap> clone() const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    std::size_t stride() const { return stride_; }
    std::size_t byteSize() const { return stride_ * height_; }
    bool empty() const { return !data_; }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::uint8_t* row(std::uint32_t y) { return data_.get() + y * stride_; }
    const std::uint8_t* row(std::uint32_t y) const { return data_.get() + y * stride_; }
    template <class T>
    T* rowAs(std::uint32_t y)
    {
        return reinterpret_cast<T*>(row(y));
    }
    template <class T>
    const T* rowAs(std::uint32_t y) const
    {
        return reinterpret_cast<const T*>(row(y));
    }

    // For Indexed8 frames: up to 256 entries; an entry's alpha below 255 marks transparency.
    std::vector<Rgba> palette;

    // True when any pixel is not fully opaque (alpha channel or palette alpha in use).
    bool hasTransparency() const;

private:
    std::uint32_t width_ = 0, height_ = 0;
    PixelFormat format_ = PixelFormat::Rgba8;
    std::size_t stride_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
};

// Coding-independent code points (ITU-T H.273): the values this program names. Any other value
// of primaries or transfer counts as unspecified, that is sRGB's.
namespace h273 {
namespace primaries {
inline constexpr std::uint8_t kBt709 = 1;  // sRGB's
inline constexpr std::uint8_t kUnspecified = 2;
inline constexpr std::uint8_t kBt2020 = 9;
inline constexpr std::uint8_t kDciP3 = 11;      // SMPTE RP 431-2, DCI's white
inline constexpr std::uint8_t kDisplayP3 = 12;  // SMPTE EG 432-1, D65
}  // namespace primaries
namespace transfer {
inline constexpr std::uint8_t kBt709 = 1;
inline constexpr std::uint8_t kUnspecified = 2;
inline constexpr std::uint8_t kGamma22 = 4;  // BT.470 System M
inline constexpr std::uint8_t kGamma28 = 5;  // BT.470 System B, G
inline constexpr std::uint8_t kBt601 = 6;
inline constexpr std::uint8_t kLinear = 8;
inline constexpr std::uint8_t kSrgb = 13;
inline constexpr std::uint8_t kBt2020TenBit = 14;
inline constexpr std::uint8_t kBt2020TwelveBit = 15;
inline constexpr std::uint8_t kPq = 16;        // SMPTE ST 2084
inline constexpr std::uint8_t kSmpte428 = 17;  // DCI's
inline constexpr std::uint8_t kHlg = 18;
}  // namespace transfer
namespace matrix {
inline constexpr std::uint8_t kIdentity = 0;  // RGB samples, as PNG and the scene-linear frames hold
inline constexpr std::uint8_t kBt709 = 1;
inline constexpr std::uint8_t kUnspecified = 2;
inline constexpr std::uint8_t kFcc = 4;
inline constexpr std::uint8_t kBt470bg = 5;
inline constexpr std::uint8_t kBt601 = 6;
inline constexpr std::uint8_t kSmpte240 = 7;
inline constexpr std::uint8_t kYcgco = 8;
inline constexpr std::uint8_t kBt2020 = 9;  // non-constant luminance
}  // namespace matrix
}  // namespace h273

// What a file says about the colours its samples stand for. Nothing said means sRGB.
struct ColourInfo {
    // Code points as HEIF's nclx, PNG's cICP or JPEG XL give them.
    struct Cicp {
        std::uint8_t primaries = h273::primaries::kUnspecified, transfer = h273::transfer::kUnspecified,
                     matrix = h273::matrix::kUnspecified;
        bool fullRange = true;
    };

    Bytes icc;                 // an embedded ICC profile, as stored
    std::optional<Cicp> cicp;  // where the file describes its colours by code points
    bool empty() const { return icc.empty() && !cicp; }
};

// One decoded frame with what the file says about how to show it.
struct Frame {
    Bitmap bitmap;
    // EXIF/TIFF orientation, 1 to 8 (1: as stored).
    std::uint8_t orientation = 1;
    ColourInfo colour;
};

}  // namespace imaging
