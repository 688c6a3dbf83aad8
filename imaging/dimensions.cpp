#include "imaging/dimensions.h"

#include <cstdlib>

#include "imaging/container.h"

namespace imaging {

namespace {

std::optional<Dimensions> nonZero(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0) return std::nullopt;
    return Dimensions{width, height};
}

// Walks the segments up to the first frame header (SOF0 to SOF15 but DHT, JPG and DAC).
std::optional<Dimensions> jpegDimensions(ByteView b)
{
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const std::size_t length = loadBe16(b, at + 2);
        if (length < 2) return std::nullopt;
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (at + 9 > b.size()) return std::nullopt;
            return nonZero(loadBe16(b, at + 7), loadBe16(b, at + 5));
        }
        if (marker == 0xDA) return std::nullopt;  // scan data before any frame header
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Dimensions> peekDimensions(ByteView head)
{
    switch (sniff(head)) {
    case Container::Png:
        if (head.size() < 24) return std::nullopt;
        return nonZero(loadBe32(head, 16), loadBe32(head, 20));
    case Container::Gif:
        if (head.size() < 10) return std::nullopt;
        return nonZero(loadLe16(head, 6), loadLe16(head, 8));
    case Container::Bmp: {
        if (head.size() < 26) return std::nullopt;
        if (loadLe32(head, 14) == 12) return nonZero(loadLe16(head, 18), loadLe16(head, 20));
        const auto height = std::int32_t(loadLe32(head, 22));  // negative: stored top-down
        return nonZero(loadLe32(head, 18), std::uint32_t(std::llabs(height)));
    }
    case Container::Jpeg: return jpegDimensions(head);
    default: return std::nullopt;
    }
}

}  // namespace imaging
