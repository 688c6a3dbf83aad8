// The registry of codecs, and the one error gate: every call into a codec goes through
// guardAllocation here, so that a failed allocation anywhere inside one is OutOfMemory; the
// codecs need no guard of their own.
#include "imaging/imaging.h"

#include <array>
#include <string>

#include "imaging/formats/bmp.h"
#include "imaging/convert.h"
#include "imaging/formats/dds.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/heif.h"
#include "imaging/formats/ico.h"
#include "imaging/formats/icns.h"
#include "imaging/formats/jpeg.h"
#include "imaging/formats/jxl.h"
#include "imaging/formats/jxr.h"
#include "imaging/formats/png.h"
#include "imaging/formats/psd.h"
#include "imaging/formats/raw.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/webp.h"
#include "imaging/formats/pcx.h"
#include "imaging/formats/pnm.h"
#include "imaging/formats/qoi.h"
#include "imaging/formats/radiance.h"
#include "imaging/formats/tga.h"
#include "imaging/formats/svg.h"
#include "imaging/formats/pdf.h"

namespace imaging {

namespace {

using DecodeFn = Result<Frame> (*)(ByteView, const DecodeLimits&);
using EncodeFn = Result<Bytes> (*)(const Bitmap&);
using AcceptsFn = FormatSet (*)();
using CheckFn = Status (*)(ByteView, const DecodeLimits&);

Result<Frame> decodeIco(ByteView bytes, const DecodeLimits& limits)
{
    return ico::decode(bytes, limits, {png::decode, bmp::decodeIconDib});
}

Result<Frame> decodeCur(ByteView bytes, const DecodeLimits& limits)
{
    return ico::decode(bytes, limits, {png::decode, bmp::decodeIconDib}, ico::Kind::Cursor);
}

Result<Frame> decodeIcns(ByteView bytes, const DecodeLimits& limits)
{
    return icns::decode(bytes, limits, {.png = png::decode, .jpeg2000 = nullptr /* no JPEG 2000 decoder yet */});
}

struct Codec {
    Container container;
    const char* name;  // put before a failure's message
    DecodeFn decode;
    EncodeFn encode;    // null: decoding only
    AcceptsFn accepts;  // null with encode
    CheckFn check;      // null: the full decode is the check
};

constexpr std::array kCodecs{
    Codec{Container::Bmp, "BMP", bmp::decode, bmp::encode, bmp::acceptedFormats, nullptr},
    Codec{Container::Png, "PNG", png::decode, png::encode, png::acceptedFormats, png::check},
    Codec{Container::Jpeg, "JPEG", jpeg::decode, jpeg::encode, jpeg::acceptedFormats, jpeg::check},
    Codec{Container::Gif, "GIF", gif::decode, gif::encode, gif::acceptedFormats, nullptr},
    Codec{Container::Tiff, "TIFF", tiff::decode, tiff::encode, tiff::acceptedFormats, nullptr},
    Codec{Container::JpegXr, "JPEG XR", jxr::decode, jxr::encode, jxr::acceptedFormats, nullptr},
    Codec{Container::Ico, "ICO", decodeIco, nullptr, nullptr, nullptr},
    Codec{Container::Webp, "WebP", webp::decode, nullptr, nullptr, nullptr},
    Codec{Container::Heif, "HEIF", heif::decode, nullptr, nullptr, nullptr},
    Codec{Container::Avif, "AVIF", avif::decode, nullptr, nullptr, nullptr},
    Codec{Container::JpegXl, "JPEG XL", jxl::decode, nullptr, nullptr, nullptr},
    Codec{Container::Raw, "RAW", raw::decode, nullptr, nullptr, nullptr},
    Codec{Container::Psd, "PSD", psd::decode, nullptr, nullptr, nullptr},
    Codec{Container::Dds, "DDS", dds::decode, nullptr, nullptr, nullptr},
    Codec{Container::Cur, "CUR", decodeCur, nullptr, nullptr, nullptr},
    Codec{Container::Icns, "ICNS", decodeIcns, nullptr, nullptr, nullptr},
    Codec{Container::Tga, "TGA", tga::decode, nullptr, nullptr, nullptr},
    Codec{Container::Pnm, "PNM", pnm::decode, nullptr, nullptr, nullptr},
    Codec{Container::Qoi, "QOI", qoi::decode, nullptr, nullptr, nullptr},
    Codec{Container::Pcx, "PCX", pcx::decode, nullptr, nullptr, nullptr},
    Codec{Container::Radiance, "Radiance HDR", radiance::decode, nullptr, nullptr, nullptr},
    Codec{Container::Svg, "SVG", svg::decode, nullptr, nullptr, nullptr},
    Codec{Container::Pdf, "PDF", pdf::decode, nullptr, nullptr, nullptr},
};

const Codec* find(Container container)
{
    for (const Codec& c : kCodecs)
        if (c.container == container) return &c;
    return nullptr;
}

Status named(const Codec& codec, Status status)
{
    status.message = std::string(codec.name) + ": " + status.message;
    return status;
}

}  // namespace

Container settle(ByteView bytes)
{
    // The one place where a TIFF that looks like a camera's raw file is settled: LibRaw's
    // verdict, asked for these files only. A file that names itself a raw file stays one,
    // so that a DNG or CR2 without its sensor data fails instead of giving its preview.
    const Container sniffed = sniff(bytes);
    if (sniffed != Container::Raw || !onlyLooksRaw(bytes)) return sniffed;
    // LibRaw's failures count as a camera file's, as isCameraFile() says; so does no memory to ask.
    const auto camera = guardAllocation([&]() -> Result<bool> { return raw::isCameraFile(bytes); });
    return camera && !camera.value() ? Container::Tiff : sniffed;
}

Result<DecodedImage> decode(ByteView bytes, const DecodeLimits& limits)
{
    const Container container = settle(bytes);
    if (container == Container::Unknown) return unsupported("no decoder recognises this content");
    auto frame = decodeAs(container, bytes, limits);
    if (!frame) return frame.status();
    return DecodedImage{container, std::move(frame).value()};
}

Result<Frame> decodeAs(Container container, ByteView bytes, const DecodeLimits& limits)
{
    const Codec* codec = find(container);
    if (!codec) return unsupported("no decoder for this container");
    auto frame = guardAllocation([&] { return codec->decode(bytes, limits); });
    if (!frame) return named(*codec, frame.status());
    return frame;
}

Result<Container> check(ByteView bytes, const DecodeLimits& limits)
{
    const Container container = settle(bytes);
    if (container == Container::Unknown) return unsupported("no decoder recognises this content");
    if (Status s = checkAs(container, bytes, limits); !s.ok()) return s;
    return container;
}

Status checkAs(Container container, ByteView bytes, const DecodeLimits& limits)
{
    const Codec* codec = find(container);
    if (!codec) return unsupported("no decoder for this container");
    Status s = guardAllocation(
        [&] { return codec->check ? codec->check(bytes, limits) : codec->decode(bytes, limits).status(); });
    if (!s.ok()) return named(*codec, std::move(s));
    return s;
}

bool canEncode(Container container)
{
    const Codec* codec = find(container);
    return codec && codec->encode;
}

Result<Bytes> encode(Container container, const Bitmap& frame)
{
    const Codec* codec = find(container);
    if (!codec || !codec->encode) return unsupported("no encoder for this container");
    if (frame.empty()) return named(*codec, encodeFailed("empty frame"));
    Result<Bytes> encoded = guardAllocation([&]() -> Result<Bytes> {
        const FormatSet accepted = codec->accepts();
        const bool paletteAlphaLost =
            frame.format() == PixelFormat::Indexed8 && !accepted.paletteAlpha() && frame.hasTransparency();
        if (accepted.contains(frame.format()) && !paletteAlphaLost) return codec->encode(frame);
        const auto target = chooseFormat(frame, accepted);
        if (!target) return unsupported("the encoder takes no layout this frame can be brought to");
        auto converted = convertTo(frame, *target, &defaultQuantizer());
        if (!converted) return converted.status();
        return codec->encode(converted.value());
    });
    if (!encoded) return named(*codec, encoded.status());
    return encoded;
}

}  // namespace imaging
