/*
 * Turns a bitmap into another pixel layout in two separate stages. chooseFormat walks a ranked
 * list for the source's kind and returns the first layout the caller accepts; convertTo then
 * builds the new frame and leaves the source untouched. It copies when the layout already fits,
 * sends palette targets to toIndexed, and hands the rest to convertDirect. That one tries a direct
 * loop first, then falls back to unpacking each row into 16-bit RGBA and packing it again, so a
 * new layout needs one case in each half rather than one per pair.
 */
#include "imaging/convert.h"

#include <array>
#include <cstring>
#include <vector>

namespace imaging {

namespace {

using P = PixelFormat;

// Alpha is not looked at, so the caller rules out transparency first. An empty palette counts as
// grey.
bool isGrayPalette(const std::vector<Rgba>& palette)
{
    for (const Rgba& e : palette)
        if (e.r != e.g || e.g != e.b) return false;
    return true;
}

// Layouts to try, best first, for a frame of this kind.
std::vector<P> preferences(const Bitmap& src, bool paletteAlphaAllowed)
{
    // Each list is also a filter: a layout left out is never chosen, even when it is the only one
    // accepted. An Rgb8 frame lists no grey layout, so a grey-only set gives no format rather than
    // silently losing the colour.
    switch (src.format()) {
    case P::Indexed8: {
        const bool transparent = src.hasTransparency();
        if (transparent) return {P::Rgba8, P::Rgba16, P::Rgb8, P::Rgb16, P::Indexed8};
        if (isGrayPalette(src.palette))
            return {P::Indexed8, P::Gray8, P::Rgb8, P::Rgba8, P::Gray16, P::Rgb16, P::Rgba16};
        return {P::Indexed8, P::Rgb8, P::Rgba8, P::Rgb16, P::Rgba16};
    }
    case P::Gray8: return {P::Gray8, P::Indexed8, P::Rgb8, P::Rgba8, P::Gray16, P::Rgb16, P::Rgba16, P::GrayA8};
    case P::Gray16: return {P::Gray16, P::Gray8, P::Rgb16, P::Rgb8, P::Rgba16, P::Rgba8, P::Indexed8};
    case P::GrayA8:
        // When palette entries may carry alpha, Indexed8 moves ahead of the layouts that have no
        // alpha, because fewer colours with alpha rank above flattening over white.
        if (paletteAlphaAllowed) return {P::GrayA8, P::Rgba8, P::GrayA16, P::Rgba16, P::Indexed8, P::Gray8, P::Rgb8};
        return {P::GrayA8, P::Rgba8, P::GrayA16, P::Rgba16, P::Gray8, P::Rgb8, P::Indexed8};
    case P::GrayA16:
        if (paletteAlphaAllowed)
            return {P::GrayA16, P::Rgba16, P::GrayA8, P::Rgba8, P::Indexed8, P::Gray16, P::Gray8, P::Rgb8};
        return {P::GrayA16, P::Rgba16, P::GrayA8, P::Rgba8, P::Gray16, P::Gray8, P::Rgb16, P::Rgb8, P::Indexed8};
    case P::Rgb8: return {P::Rgb8, P::Rgba8, P::Rgb16, P::Rgba16, P::Indexed8};
    case P::Rgb16: return {P::Rgb16, P::Rgba16, P::Rgb8, P::Rgba8, P::Indexed8};
    case P::Rgba8:
        if (paletteAlphaAllowed) return {P::Rgba8, P::Rgba16, P::Indexed8, P::Rgb8, P::Rgb16};
        return {P::Rgba8, P::Rgba16, P::Rgb8, P::Rgb16, P::Indexed8};
    case P::Rgba16:
        if (paletteAlphaAllowed) return {P::Rgba16, P::Rgba8, P::Indexed8, P::Rgb16, P::Rgb8};
        return {P::Rgba16, P::Rgba8, P::Rgb16, P::Rgb8, P::Indexed8};
    }
    return {};
}

// Rows pass through 16-bit RGBA so that every pair of layouts shares one path.
void unpackRow(const Bitmap& src, std::uint32_t y, std::uint16_t* out)
{
    const std::uint32_t w = src.width();
    // Both pointers view the same row; only the one that fits the format's sample size is read.
    const std::uint8_t* p8 = src.row(y);
    const std::uint16_t* p16 = src.rowAs<std::uint16_t>(y);
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
        switch (src.format()) {
        case P::Gray8:
            // Multiplying by 257 repeats the byte in both halves, so 0 stays 0, 128 becomes 32896
            // and 255 becomes 65535. to8 undoes it exactly, which keeps 8-bit samples unchanged
            // through the 16-bit path.
            out[0] = out[1] = out[2] = std::uint16_t(p8[x] * 257);
            out[3] = 65535;
            break;
        case P::Gray16:
            out[0] = out[1] = out[2] = p16[x];
            out[3] = 65535;
            break;
        case P::GrayA8:
            out[0] = out[1] = out[2] = std::uint16_t(p8[2 * x] * 257);
            out[3] = std::uint16_t(p8[2 * x + 1] * 257);
            break;
        case P::GrayA16:
            out[0] = out[1] = out[2] = p16[2 * x];
            out[3] = p16[2 * x + 1];
            break;
        case P::Rgb8:
            for (int c = 0; c < 3; ++c) out[c] = std::uint16_t(p8[3 * x + c] * 257);
            out[3] = 65535;
            break;
        case P::Rgba8:
            for (int c = 0; c < 4; ++c) out[c] = std::uint16_t(p8[4 * x + c] * 257);
            break;
        case P::Rgb16:
            for (int c = 0; c < 3; ++c) out[c] = p16[3 * x + c];
            out[3] = 65535;
            break;
        case P::Rgba16:
            for (int c = 0; c < 4; ++c) out[c] = p16[4 * x + c];
            break;
        case P::Indexed8: {
            // An index past the palette's end shows as opaque black rather than reading out of bounds.
            const Rgba e = p8[x] < src.palette.size() ? src.palette[p8[x]] : Rgba{};
            out[0] = std::uint16_t(e.r * 257);
            out[1] = std::uint16_t(e.g * 257);
            out[2] = std::uint16_t(e.b * 257);
            out[3] = std::uint16_t(e.a * 257);
            break;
        }
        }
    }
}

// Scales 0..65535 to 0..255, rounding to nearest: 128 gives 0, 129 gives 1 and 32896 gives 128.
// The largest sum, 65535 * 255 + 32767, fits in 32 bits.
constexpr std::uint8_t to8(std::uint32_t v) { return std::uint8_t((v * 255 + 32767) / 65535); }

// Without an alpha channel in the target, a pixel is shown as it would be over white.
constexpr std::uint16_t overWhite(std::uint32_t c, std::uint32_t a)
{
    // Colour is straight, not premultiplied. With c and a at most 65535 the two products add up to
    // at most 65535 * 65535, and the rounding term still fits in 32 bits, so larger inputs would
    // wrap. Black (c = 0) at a = 32896 gives 32639, which to8 turns into 127.
    return std::uint16_t((c * a + 65535u * (65535u - a) + 32767u) / 65535u);
}

// The weights add up to 1000, so a pixel with three equal channels comes back unchanged and grey
// survives a trip through RGBA. Pure red, 65535, gives 19595.
constexpr std::uint16_t luma(const std::uint16_t* p)
{
    return std::uint16_t((p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u);
}

void packRow(const std::uint16_t* in, Bitmap& dst, std::uint32_t y)
{
    const std::uint32_t w = dst.width();
    std::uint8_t* p8 = dst.row(y);
    std::uint16_t* p16 = dst.rowAs<std::uint16_t>(y);
    const P f = dst.format();
    const bool keepAlpha = hasAlphaChannel(f);
    for (std::uint32_t x = 0; x < w; ++x, in += 4) {
        std::uint16_t px[4] = {in[0], in[1], in[2], in[3]};
        // Flattening comes before luma and before rounding to 8 bits, so both work on the colour
        // as shown. Opaque pixels can skip it because overWhite returns c itself at a = 65535.
        if (!keepAlpha && px[3] != 65535)
            for (int c = 0; c < 3; ++c) px[c] = overWhite(px[c], px[3]);
        switch (f) {
        case P::Gray8: p8[x] = to8(luma(px)); break;
        case P::Gray16: p16[x] = luma(px); break;
        case P::GrayA8:
            p8[2 * x] = to8(luma(px));
            p8[2 * x + 1] = to8(px[3]);
            break;
        case P::GrayA16:
            p16[2 * x] = luma(px);
            p16[2 * x + 1] = px[3];
            break;
        case P::Rgb8:
            for (int c = 0; c < 3; ++c) p8[3 * x + c] = to8(px[c]);
            break;
        case P::Rgba8:
            for (int c = 0; c < 4; ++c) p8[4 * x + c] = to8(px[c]);
            break;
        case P::Rgb16:
            for (int c = 0; c < 3; ++c) p16[3 * x + c] = px[c];
            break;
        case P::Rgba16:
            for (int c = 0; c < 4; ++c) p16[4 * x + c] = px[c];
            break;
        case P::Indexed8: break;  // handled by toIndexed
        }
    }
}

// 8-bit sample c with alpha a, as packRow gives it over white in an 8-bit layout.
constexpr std::uint8_t flatten8(std::uint8_t c, std::uint8_t a)
{
    // The shortcut for opaque samples changes no result: at a = 255 the full formula also returns
    // c.
    return a == 255 ? c : to8(overWhite(c * 257u, a * 257u));
}

// Direct loops for the common pairs, giving byte for byte what the 16-bit path gives (the
// tests hold them to it): that path costs several times more per pixel.
bool convertFast(const Bitmap& src, Bitmap& dst)
{
    const std::uint32_t w = src.width();
    // A pair without a loop here returns false before dst is written, so the caller can go on to
    // fill the same bitmap.
    const P from = src.format(), to = dst.format();
    if (from == P::Indexed8 && (to == P::Rgb8 || to == P::Rgba8)) {
        // Every index looked up once: an index past the palette's end is opaque black.
        std::uint8_t table[256][4];
        // All 256 entries are filled, whatever the palette's size, so the pixel loop can use any
        // byte as an index without a check. Flattening is also done once per entry instead of once
        // per pixel.
        for (unsigned i = 0; i < 256; ++i) {
            const Rgba e = i < src.palette.size() ? src.palette[i] : Rgba{};
            if (to == P::Rgba8) {
                table[i][0] = e.r, table[i][1] = e.g, table[i][2] = e.b, table[i][3] = e.a;
            } else {
                table[i][0] = flatten8(e.r, e.a), table[i][1] = flatten8(e.g, e.a), table[i][2] = flatten8(e.b, e.a);
                table[i][3] = 255;
            }
        }
        // Copying exactly n bytes matters for Rgb8: a fourth byte would run into the next pixel
        // and, at the end of a row, past its samples.
        const std::size_t n = to == P::Rgba8 ? 4 : 3;
        for (std::uint32_t y = 0; y < src.height(); ++y) {
            const std::uint8_t* in = src.row(y);
            std::uint8_t* out = dst.row(y);
            for (std::uint32_t x = 0; x < w; ++x, out += n) std::memcpy(out, table[in[x]], n);
        }
        return true;
    }
    if (from == P::Gray8 && to == P::Rgb8) {
        for (std::uint32_t y = 0; y < src.height(); ++y) {
            const std::uint8_t* in = src.row(y);
            std::uint8_t* out = dst.row(y);
            for (std::uint32_t x = 0; x < w; ++x, out += 3) out[0] = out[1] = out[2] = in[x];
        }
        return true;
    }
    if (from == P::Rgb8 && to == P::Rgba8) {
        for (std::uint32_t y = 0; y < src.height(); ++y) {
            const std::uint8_t* in = src.row(y);
            std::uint8_t* out = dst.row(y);
            for (std::uint32_t x = 0; x < w; ++x, in += 3, out += 4) {
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
                out[3] = 255;
            }
        }
        return true;
    }
    if (from == P::Rgba8 && to == P::Rgb8) {
        for (std::uint32_t y = 0; y < src.height(); ++y) {
            const std::uint8_t* in = src.row(y);
            std::uint8_t* out = dst.row(y);
            for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 3) {
                const std::uint8_t a = in[3];
                out[0] = flatten8(in[0], a), out[1] = flatten8(in[1], a), out[2] = flatten8(in[2], a);
            }
        }
        return true;
    }
    return false;
}

// The target must not be Indexed8, for which packRow writes nothing; both callers' paths keep it
// away.
Result<Bitmap> convertDirect(const Bitmap& src, P target, bool allowFast = true)
{
    auto made = Bitmap::create(src.width(), src.height(), target, DecodeLimits::unbounded());
    if (!made) return made.status();
    Bitmap dst = std::move(made).value();
    if (allowFast && convertFast(src, dst)) return dst;
    // One row of four samples per pixel, reused for every row. Widening before the multiplication
    // keeps a very large width from wrapping in 32 bits.
    std::vector<std::uint16_t> buffer(std::size_t(src.width()) * 4);
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        unpackRow(src, y, buffer.data());
        packRow(buffer.data(), dst, y);
    }
    return dst;
}

Result<Bitmap> toIndexed(const Bitmap& src, const Quantizer* quantizer)
{
    if (src.format() == P::Gray8) {
        // Grey needs no colour choice: the palette is the 256 grey levels themselves.
        auto made = Bitmap::create(src.width(), src.height(), P::Indexed8, DecodeLimits::unbounded());
        if (!made) return made.status();
        // One copy for the whole frame relies on Gray8 and Indexed8 frames of equal size having
        // the same row layout. Sample v becomes index v, and the palette below maps it back to
        // level v.
        std::memcpy(made->data(), src.data(), src.byteSize());
        made->palette.resize(256);
        for (int i = 0; i < 256; ++i) made->palette[i] = Rgba{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 255};
        return made;
    }
    // Checked after the Gray8 case, which therefore works with a null quantizer; Gray16 does not.
    if (!quantizer) return unsupported("a palette for true colour needs a quantizer");
    if (src.format() == P::Rgb8 || src.format() == P::Rgba8) return quantizer->quantize(src, 256);
    // Other layouts are first brought to 8-bit colour: Gray16 goes in as Rgb8, GrayA16 as Rgba8 so
    // that its alpha reaches the quantizer.
    const bool alpha = hasAlphaChannel(src.format()) || src.hasTransparency();
    auto truecolour = convertDirect(src, alpha ? P::Rgba8 : P::Rgb8);
    if (!truecolour) return truecolour.status();
    return quantizer->quantize(truecolour.value(), 256);
}

}  // namespace

std::optional<PixelFormat> chooseFormat(const Bitmap& src, FormatSet accepted)
{
    // The first match wins: an Rgb16 frame with only Rgb8 and Rgba8 accepted gets Rgb8. The caller
    // must handle the empty result.
    for (P f : preferences(src, accepted.paletteAlpha()))
        if (accepted.contains(f)) return f;
    return std::nullopt;
}

Result<Bitmap> convertTo(const Bitmap& src, PixelFormat target, const Quantizer* quantizer)
{
    if (src.empty()) return unsupported("empty frame");
    // Comes before the palette case, so an Indexed8 frame is cloned and neither needs a quantizer
    // nor has its colours chosen anew.
    if (target == src.format()) return src.clone();
    if (target == P::Indexed8) return toIndexed(src, quantizer);
    return convertDirect(src, target);
}

Result<Bitmap> convertPlainForTesting(const Bitmap& src, PixelFormat target)
{
    // Refuses the cases that convertTo settles without convertDirect, so the two functions are
    // comparable for every pair that gets past this line.
    if (src.empty() || target == P::Indexed8 || target == src.format()) return unsupported("not a direct conversion");
    return convertDirect(src, target, false);
}

}  // namespace imaging
