// QOI reading, written by hand rather than taken from the reference implementation (qoi.h,
// which the tests use as the reference): its decoder allocates its own buffer by its own bound
// (400 megapixels), which would cost a second copy of every frame into ours; it takes the
// file's size as an int; and it fills the pixels of a stream cut short with the last colour
// instead of reporting it. The format is one page: this reads it straight into the frame.
#include "imaging/formats/qoi.h"

#include <array>

namespace imaging::qoi {

namespace {

constexpr std::size_t kHeaderSize = 14;

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

unsigned hashOf(const Pixel& p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64; }

// Decodes into the frame's packed rows (a QOI stream runs on over row ends, as they do).
// channels: 3 or 4, the frame's layout.
template <unsigned channels>
Status decodeStream(ByteView bytes, std::uint8_t* out, std::uint8_t* const end)
{
    std::array<Pixel, 64> seen{};
    Pixel px{0, 0, 0, 255};
    const std::uint8_t* d = bytes.data();
    std::size_t pos = kHeaderSize;
    const std::size_t size = bytes.size();
    auto put = [&] {
        out[0] = px.r, out[1] = px.g, out[2] = px.b;
        if constexpr (channels == 4) out[3] = px.a;
        out += channels;
    };
    while (out < end) {
        if (pos >= size) return corrupt("data cut short");
        const unsigned op = d[pos++];
        if (op == 0xFE) {  // RGB
            if (size - pos < 3) return corrupt("data cut short");
            px.r = d[pos], px.g = d[pos + 1], px.b = d[pos + 2];
            pos += 3;
        } else if (op == 0xFF) {  // RGBA
            if (size - pos < 4) return corrupt("data cut short");
            px.r = d[pos], px.g = d[pos + 1], px.b = d[pos + 2], px.a = d[pos + 3];
            pos += 4;
        } else if (op < 0x40) {  // INDEX
            px = seen[op];
        } else if (op < 0x80) {  // DIFF: -2..1 for each of R, G, B
            px.r = std::uint8_t(px.r + ((op >> 4) & 3) - 2);
            px.g = std::uint8_t(px.g + ((op >> 2) & 3) - 2);
            px.b = std::uint8_t(px.b + (op & 3) - 2);
        } else if (op < 0xC0) {  // LUMA: green's difference, and red's and blue's against it
            if (pos >= size) return corrupt("data cut short");
            const unsigned next = d[pos++];
            const int green = int(op & 0x3F) - 32;
            px.r = std::uint8_t(px.r + green - 8 + int(next >> 4));
            px.g = std::uint8_t(px.g + green);
            px.b = std::uint8_t(px.b + green - 8 + int(next & 15));
        } else {  // RUN of 1 to 62 of the last pixel; one past the last pixel is harmless
            // The reference decoder files the pixel after every op, this one too: the first
            // op's run files the starting black, which an INDEX may then name.
            seen[hashOf(px)] = px;
            for (unsigned run = (op & 0x3F) + 1; run > 0 && out < end; --run) put();
            continue;
        }
        seen[hashOf(px)] = px;
        put();
    }
    // Past the pixels: seven zero bytes and a one, which a stream may lack without harm.
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    return guardAllocation([&]() -> Result<Frame> {
        if (bytes.size() < kHeaderSize) return corrupt("header cut short");
        if (loadBe32(bytes, 0) != 0x716F6966) return unsupported("not a QOI file");  // "qoif"
        const std::uint32_t width = loadBe32(bytes, 4), height = loadBe32(bytes, 8);
        const unsigned channels = bytes[12], colourSpace = bytes[13];
        if (channels != 3 && channels != 4) return corrupt("bad channel count");
        if (colourSpace > 1) return corrupt("bad colour space");
        if (width == 0 || height == 0) return corrupt("size is zero");
        if (!limits.allows(width, height, channels)) return tooLarge("size over the limits");
        // An op gives 62 pixels at most: a stream shorter than that allows is cut short, found
        // before allocating.
        if ((bytes.size() - kHeaderSize) < std::uint64_t(width) * height / 62) return corrupt("data cut short");
        const PixelFormat format = channels == 4 ? PixelFormat::Rgba8 : PixelFormat::Rgb8;
        auto made = Bitmap::create(width, height, format, limits);
        if (!made) return made.status();
        Frame frame{std::move(made).value(), 1, {}};
        Bitmap& f = frame.bitmap;
        const Status s = channels == 4 ? decodeStream<4>(bytes, f.data(), f.data() + f.byteSize())
                                       : decodeStream<3>(bytes, f.data(), f.data() + f.byteSize());
        if (!s.ok()) return s;
        if (colourSpace == 1)
            frame.colour.cicp =
                ColourInfo::Cicp{h273::primaries::kBt709, h273::transfer::kLinear, h273::matrix::kIdentity, true};
        return frame;
    });
}

}  // namespace imaging::qoi
