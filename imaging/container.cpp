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
    Magic{Container::Png, 0, kPngSignature},
    Magic{Container::Gif, 0, std::string_view("GIF87a", 6)},
    Magic{Container::Gif, 0, std::string_view("GIF89a", 6)},
    Magic{Container::Webp, 8, std::string_view("WEBP", 4)},  // after "RIFF" + size, checked below
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x01", 4)},
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x00", 4)},
    Magic{Container::Tiff, 0, std::string_view("II*\0", 4)},
    Magic{Container::Tiff, 0, std::string_view("MM\0*", 4)},
    Magic{Container::Ico, 0, std::string_view("\0\0\1\0", 4)},
    Magic{Container::Jpeg, 0, std::string_view("\xff\xd8\xff", 3)},
    Magic{Container::Bmp, 0, std::string_view("BM", 2)},
    Magic{Container::Bmp, 0, std::string_view("BA", 2)},  // OS/2 bitmap array
};

bool matches(ByteView bytes, const Magic& m)
{
    if (bytes.size() < m.offset + m.bytes.size()) return false;
    return std::memcmp(bytes.data() + m.offset, m.bytes.data(), m.bytes.size()) == 0;
}

}  // namespace

Container sniff(ByteView bytes)
{
    for (const Magic& m : kMagic) {
        if (!matches(bytes, m)) continue;
        if (m.container == Container::Webp && (bytes.size() < 4 || std::memcmp(bytes.data(), "RIFF", 4) != 0)) continue;
        return m.container;
    }
    return Container::Unknown;
}

}  // namespace imaging
