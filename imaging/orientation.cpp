#include "imaging/orientation.h"

#include <cstring>

#include "imaging/tiff_header.h"

namespace imaging {

namespace {

// Where the source pixel for output (x, y) lies, for a source of w × h.
struct SourceMap {
    int orientation;
    std::uint32_t w, h;

    void at(std::uint32_t x, std::uint32_t y, std::uint32_t& sx, std::uint32_t& sy) const
    {
        switch (orientation) {
        case 2:
            sx = w - 1 - x;
            sy = y;
            return;  // mirrored left to right
        case 3:
            sx = w - 1 - x;
            sy = h - 1 - y;
            return;  // turned half way
        case 4:
            sx = x;
            sy = h - 1 - y;
            return;  // mirrored top to bottom
        case 5:
            sx = y;
            sy = x;
            return;  // transposed
        case 6:
            sx = y;
            sy = h - 1 - x;
            return;  // needs a quarter turn clockwise
        case 7:
            sx = w - 1 - y;
            sy = h - 1 - x;
            return;  // transversed
        case 8:
            sx = w - 1 - y;
            sy = x;
            return;  // needs a quarter turn anticlockwise
        default:
            sx = x;
            sy = y;
            return;
        }
    }
};

// One loop per pixel size, so the per-pixel copy is a fixed-size move the compiler can inline.
template <std::size_t N>
void remap(const Bitmap& src, Bitmap& dst, const SourceMap& map)
{
    for (std::uint32_t y = 0; y < dst.height(); ++y) {
        std::uint8_t* out = dst.row(y);
        for (std::uint32_t x = 0; x < dst.width(); ++x) {
            std::uint32_t sx, sy;
            map.at(x, y, sx, sy);
            std::memcpy(out + std::size_t(x) * N, src.row(sy) + std::size_t(sx) * N, N);
        }
    }
}

}  // namespace

Result<Bitmap> applyOrientation(Bitmap frame, int orientation)
{
    if (orientation < 2 || orientation > 8 || frame.empty()) return frame;

    const bool swaps = orientation >= 5;
    const std::uint32_t w = frame.width(), h = frame.height();
    // The frame was already allowed once; the turned copy has the same number of pixels.
    auto made = Bitmap::create(swaps ? h : w, swaps ? w : h, frame.format(), DecodeLimits::unbounded());
    if (!made) return made.status();
    Bitmap out = std::move(made).value();
    out.palette = std::move(frame.palette);

    if (orientation == 4) {
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.row(y), frame.row(h - 1 - y), frame.stride());
        return out;
    }
    const SourceMap map{orientation, w, h};
    switch (bytesPerPixel(frame.format())) {
    case 1: remap<1>(frame, out, map); break;
    case 2: remap<2>(frame, out, map); break;
    case 3: remap<3>(frame, out, map); break;
    case 4: remap<4>(frame, out, map); break;
    case 6: remap<6>(frame, out, map); break;
    case 8: remap<8>(frame, out, map); break;
    default: return unsupported("pixel size not handled by orientation");
    }
    return out;
}

int readTiffOrientation(ByteView tiff)
{
    const auto structure = TiffStructure::open(tiff);
    if (!structure) return 1;
    int orientation = 1;
    structure->forEachFirstEntry([&](const TiffEntry& e) {
        if (e.tag != 0x0112) return true;
        // A SHORT with one value sits in the first two bytes of the value field.
        if (e.type == 3 && e.count == 1) {
            const int value = structure->u16(e.field);
            if (value >= 1 && value <= 8) orientation = value;
        }
        return false;
    });
    return orientation;
}

}  // namespace imaging
