#include "quantize.h"

#include <libimagequant.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace imaging {

namespace {

// Settings chosen by measuring Kodak photos against ImageMagick, GraphicsMagick and libvips
// GIF output (see the GIF module's notes in the history): a fast palette search loses little,
// and no dithering keeps both the error and the LZW output small.
constexpr int kSpeed = 10;
constexpr float kDithering = 0.0f;

constexpr std::uint32_t kTransparentKey = 0;  // every fully transparent pixel, whatever its colour

std::uint32_t pixelKey(const std::uint8_t* px, bool alpha)
{
    if (alpha && px[3] == 0) return kTransparentKey;
    const std::uint8_t a = alpha ? px[3] : 255;
    return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16 | std::uint32_t(a) << 24;
}

Rgba keyColour(std::uint32_t key)
{
    return Rgba{std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), std::uint8_t(key >> 24)};
}

// Fills out with indices into an exact palette of the source's colours; false when the source
// has more than maxColors of them.
bool exactPalette(const Bitmap& src, unsigned maxColors, Bitmap& out)
{
    const bool alpha = src.format() == PixelFormat::Rgba8;
    const int step = alpha ? 4 : 3;
    // Open addressing over 1024 slots: at most 256 keys, so probes stay short.
    constexpr unsigned kSlots = 1024;
    std::array<std::uint32_t, kSlots> keys{};
    std::array<std::int16_t, kSlots> slotIndex;
    slotIndex.fill(-1);
    std::vector<Rgba> palette;
    std::uint32_t lastKey = 0;
    int lastIndex = -1;
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t x = 0; x < src.width(); ++x, px += step) {
            const std::uint32_t key = pixelKey(px, alpha);
            if (key != lastKey || lastIndex < 0) {
                unsigned slot = (key * 2654435761u) >> 22;
                while (slotIndex[slot] >= 0 && keys[slot] != key) slot = (slot + 1) % kSlots;
                if (slotIndex[slot] < 0) {
                    if (palette.size() == maxColors) return false;
                    keys[slot] = key;
                    slotIndex[slot] = std::int16_t(palette.size());
                    palette.push_back(keyColour(key));
                }
                lastKey = key;
                lastIndex = slotIndex[slot];
            }
            dst[x] = std::uint8_t(lastIndex);
        }
    }
    out.palette = std::move(palette);
    return true;
}

struct AttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct ImageDeleter {
    void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct ResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

// libimagequant over a copy of the source whose alpha is cut to 0 or 255, since GIF (the
// reason for a palette here) has only on/off transparency.
Status quantizeWithLiq(const Bitmap& src, unsigned maxColors, Bitmap& out)
{
    if (src.width() > INT_MAX || src.height() > INT_MAX) return encodeFailed("frame too large to quantize");
    const bool alpha = src.format() == PixelFormat::Rgba8;
    const std::size_t pixels = std::size_t(src.width()) * src.height();
    std::unique_ptr<liq_color[]> rgba(new (std::nothrow) liq_color[pixels]);
    if (!rgba) return Status::error(StatusCode::OutOfMemory, "quantizer buffer allocation failed");
    liq_color* dst = rgba.get();
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        if (alpha) {
            for (std::uint32_t x = 0; x < src.width(); ++x, px += 4, ++dst)
                *dst = px[3] < 128 ? liq_color{0, 0, 0, 0} : liq_color{px[0], px[1], px[2], 255};
        } else {
            for (std::uint32_t x = 0; x < src.width(); ++x, px += 3, ++dst) *dst = liq_color{px[0], px[1], px[2], 255};
        }
    }

    std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    if (!attr) return Status::error(StatusCode::OutOfMemory, "quantizer setup failed");
    if (liq_set_max_colors(attr.get(), int(maxColors)) != LIQ_OK || liq_set_speed(attr.get(), kSpeed) != LIQ_OK)
        return encodeFailed("quantizer refused its settings");
    std::unique_ptr<liq_image, ImageDeleter> image(
        liq_image_create_rgba(attr.get(), rgba.get(), int(src.width()), int(src.height()), 0));
    if (!image) return encodeFailed("quantizer refused the image");
    liq_result* raw = nullptr;
    if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK || !raw) return encodeFailed("quantization failed");
    std::unique_ptr<liq_result, ResultDeleter> result(raw);
    liq_set_dithering_level(result.get(), kDithering);
    if (liq_write_remapped_image(result.get(), image.get(), out.data(), out.byteSize()) != LIQ_OK)
        return encodeFailed("remapping to the palette failed");

    // Entries under half alpha become one fully transparent entry; the rest are opaque.
    const liq_palette* found = liq_get_palette(result.get());
    if (!found || found->count == 0 || found->count > 256) return encodeFailed("quantizer gave no palette");
    std::array<std::uint8_t, 256> remap{};
    int transparent = -1;
    bool merged = false;
    out.palette.clear();
    for (unsigned i = 0; i < found->count; ++i) {
        const liq_color& c = found->entries[i];
        remap[i] = std::uint8_t(i);
        if (c.a < 128) {
            if (transparent >= 0) {
                remap[i] = std::uint8_t(transparent);
                merged = true;
            } else {
                transparent = int(i);
            }
            out.palette.push_back(Rgba{0, 0, 0, 0});
        } else {
            out.palette.push_back(Rgba{c.r, c.g, c.b, 255});
        }
    }
    if (merged) {
        for (std::uint32_t y = 0; y < out.height(); ++y) {
            std::uint8_t* row = out.row(y);
            for (std::uint32_t x = 0; x < out.width(); ++x) row[x] = remap[row[x]];
        }
    }
    return {};
}

class LiqQuantizer final : public Quantizer {
public:
    Result<Bitmap> quantize(const Bitmap& src, unsigned maxColors) const override
    {
        if (src.empty() || (src.format() != PixelFormat::Rgb8 && src.format() != PixelFormat::Rgba8))
            return encodeFailed("the quantizer takes Rgb8 or Rgba8 frames");
        if (maxColors < 2 || maxColors > 256) return encodeFailed("a palette holds 2 to 256 colours");
        try {
            DecodeLimits unbounded;  // the source is already in memory; its index copy is smaller
            unbounded.maxPixels = ~std::uint64_t{0};
            unbounded.maxBytes = ~std::size_t{0};
            auto made = Bitmap::create(src.width(), src.height(), PixelFormat::Indexed8, unbounded);
            if (!made) return made.status();
            Bitmap out = std::move(made).value();
            if (exactPalette(src, maxColors, out)) return out;
            const Status status = quantizeWithLiq(src, maxColors, out);
            if (!status.ok()) return status;
            return out;
        } catch (const std::bad_alloc&) {
            return Status::error(StatusCode::OutOfMemory, "quantizer allocation failed");
        }
    }
};

}  // namespace

const Quantizer& defaultQuantizer()
{
    static const LiqQuantizer instance;
    return instance;
}

}  // namespace imaging
