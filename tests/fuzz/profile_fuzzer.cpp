// The input as an embedded ICC profile (and its first bytes as code points), through every
// use the colour module makes of one: a profile that Little CMS refuses or that is damaged
// must leave the frame as it was, never crash.
#include <cstddef>
#include <cstdint>

#include "imaging/colour.h"

namespace {

using namespace imaging;

Bitmap pattern(PixelFormat format)
{
    auto made = Bitmap::create(5, 3, format);
    if (!made) return {};
    Bitmap b = std::move(made).value();
    for (std::size_t i = 0; i < b.byteSize(); ++i) b.data()[i] = std::uint8_t(i * 37 + 11);
    if (format == PixelFormat::Indexed8) {
        b.palette.resize(256);
        for (unsigned i = 0; i < 256; ++i)
            b.palette[i] = Rgba{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7), 200};
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ByteView bytes(data, size);
    ColourInfo colour;
    colour.icc.assign(data, data + size);
    for (PixelFormat f :
         {PixelFormat::Rgb8, PixelFormat::Rgba16, PixelFormat::Gray8, PixelFormat::GrayA16, PixelFormat::Indexed8}) {
        Bitmap b = pattern(f);
        (void)colour::toSrgb(b, colour);
    }
    (void)colour::isSrgb(bytes);
    for (bool inverted : {false, true}) {
        if (auto cmyk = colour::CmykToSrgb::create(bytes, inverted, inverted ? 1 : 0)) {
            const std::uint8_t in[10] = {0, 50, 100, 150, 200, 250, 255, 128, 64, 32};
            std::uint8_t out[6];
            cmyk->convert(in, out, 2);
        }
    }
    if (size >= 4) {
        ColourInfo cicp;
        cicp.cicp = ColourInfo::Cicp{data[0], data[1], data[2], (data[3] & 1) != 0};
        Bitmap b = pattern(PixelFormat::Rgb16);
        (void)colour::toSrgb(b, cicp);
    }
    return 0;
}
