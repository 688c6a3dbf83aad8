#include "imaging/container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace imaging {

const char* toString(Container c)
{
    switch (c) {
    case Container::Unknown: return "unknown";
    case Container::Bmp: return "bmp";
    case Container::Png: return "png";
    case Container::Jpeg: return "jpeg";
    case Container::Gif: return "gif";
    case Container::Tiff: return "tiff";
    case Container::JpegXr: return "jpegxr";
    case Container::Ico: return "ico";
    case Container::Webp: return "webp";
    case Container::Heif: return "heif";
    case Container::Avif: return "avif";
    case Container::JpegXl: return "jpegxl";
    case Container::Raw: return "raw";
    }
    return "?";
}

namespace {

// A signature: these bytes at this offset.
struct Magic {
    Container container;
    std::size_t offset;
    std::string_view bytes;
};

// Longest signatures first, so that a short one never shadows a longer one.
constexpr std::array kMagic{
    Magic{Container::JpegXl, 0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12)},  // the container
    Magic{Container::Png, 0, std::string_view("\x89PNG\r\n\x1a\n", 8)},
    Magic{Container::Gif, 0, std::string_view("GIF87a", 6)},
    Magic{Container::Gif, 0, std::string_view("GIF89a", 6)},
    Magic{Container::Webp, 8, std::string_view("WEBP", 4)},  // after "RIFF" + size, checked below
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x01", 4)},
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x00", 4)},
    Magic{Container::Tiff, 0, std::string_view("II*\0", 4)},
    Magic{Container::Tiff, 0, std::string_view("MM\0*", 4)},
    Magic{Container::Ico, 0, std::string_view("\0\0\1\0", 4)},
    Magic{Container::Jpeg, 0, std::string_view("\xff\xd8\xff", 3)},
    Magic{Container::JpegXl, 0, std::string_view("\xff\x0a", 2)},  // a bare codestream
    Magic{Container::Bmp, 0, std::string_view("BM", 2)},
    Magic{Container::Bmp, 0, std::string_view("BA", 2)},  // OS/2 bitmap array
};

bool matches(ByteView bytes, const Magic& m)
{
    if (bytes.size() < m.offset + m.bytes.size()) return false;
    return std::memcmp(bytes.data() + m.offset, m.bytes.data(), m.bytes.size()) == 0;
}

// An ISO base media file ("ftyp" box first) is a HEIF or AVIF image when its major or one of
// its compatible brands names one; AV1 wins over HEVC, and the generic image brands (mif1,
// msf1) without either go to the HEIF decoder, which finds out what the items hold.
Container sniffIsoMedia(ByteView bytes)
{
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return Container::Unknown;
    const std::size_t boxSize = std::size_t(bytes[0]) << 24 | std::size_t(bytes[1]) << 16 | std::size_t(bytes[2]) << 8 | bytes[3];
    const std::size_t end = std::min(boxSize, bytes.size());
    auto anyBrand = [&](std::initializer_list<std::string_view> brands) {
        auto is = [&](std::size_t at) {
            return std::any_of(brands.begin(), brands.end(),
                               [&](std::string_view b) { return std::memcmp(bytes.data() + at, b.data(), 4) == 0; });
        };
        if (is(8)) return true;
        for (std::size_t at = 16; at + 4 <= end; at += 4)
            if (is(at)) return true;
        return false;
    };
    if (anyBrand({"avif", "avis"})) return Container::Avif;
    if (anyBrand({"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"})) return Container::Heif;
    return Container::Unknown;
}

}  // namespace

Container sniff(ByteView bytes)
{
    if (const Container c = sniffIsoMedia(bytes); c != Container::Unknown) return c;
    for (const Magic& m : kMagic) {
        if (!matches(bytes, m)) continue;
        if (m.container == Container::Webp && (bytes.size() < 4 || std::memcmp(bytes.data(), "RIFF", 4) != 0)) continue;
        return m.container;
    }
    return Container::Unknown;
}

}  // namespace imaging
