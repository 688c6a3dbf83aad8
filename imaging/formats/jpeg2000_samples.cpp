/*
 * Turns separately decoded component planes into one interleaved 8- or 16-bit pixel buffer.
 * Control runs in a fixed order: the layout is chosen first, the grid is taken from its first
 * colour plane, and the interleaving step reads both. Validation happens only while choosing the
 * layout; the later steps shift by the precision and divide by the spacings unchecked, so they
 * need a layout that succeeded over the same planes. Each channel then gets a lookup helper that
 * maps output pixels to plane samples and rescales values.
 */
#include "imaging/formats/jpeg2000_samples.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace imaging::jpeg2000 {

namespace {

// A plane's samples as unsigned values of its precision, scaled to 8 or 16 bits.
struct Source {
    const Plane* plane;
    std::int64_t offset, top;           // added to a stored sample; the largest value then
    std::vector<std::uint32_t> col;     // the plane's column of each pixel
    std::vector<std::uint16_t> scaled;  // value → output sample, for precisions up to 16

    // The clamp keeps stray samples within 0 to top, which also keeps them valid as indices into
    // the scaled table.
    std::int64_t value(std::size_t at) const { return std::clamp<std::int64_t>(plane->data[at] + offset, 0, top); }
};

Source sourceOf(const Plane& p, const Grid& g, bool sixteenBits)
{
    // Signed samples are shifted up by half the range: at 8 bits the offset is 128 and top 255, so
    // -128 becomes 0.
    Source s{&p, p.isSigned ? std::int64_t{1} << (p.precision - 1) : 0, (std::int64_t{1} << p.precision) - 1, {}, {}};
    s.col.resize(g.width);
    // With the grid at spacing 1 and the plane at 2, both from 0, pixels 0 to 3 read columns 0, 0,
    // 1, 1. The clamp matters at the edges: a grid starting at 1 over a plane whose x0 is 1 gives
    // 1 / 2 - 1 = -1, read as column 0.
    for (std::uint32_t x = 0; x < g.width; ++x)
        s.col[x] = std::uint32_t(std::clamp<std::int64_t>(std::int64_t((g.x0 + std::uint64_t(x) * g.dx) / p.dx) - p.x0,
                                                          0, std::int64_t(p.width) - 1));
    const std::int64_t out = sixteenBits ? 65535 : 255;
    // Deeper planes get no table, as it would need up to 2^31 entries; scale() computes those
    // values one by one.
    if (p.precision <= 16) {
        s.scaled.resize(std::size_t(s.top) + 1);
        // Adding half of top rounds to nearest: 512 of 1023 at 16 bits is 32799.53 and becomes
        // 32800.
        for (std::int64_t v = 0; v <= s.top; ++v)
            s.scaled[std::size_t(v)] = std::uint16_t((v * out + s.top / 2) / s.top);
    }
    return s;
}

std::uint32_t rowOf(const Plane& p, const Grid& g, std::uint32_t y)
{
    return std::uint32_t(std::clamp<std::int64_t>(std::int64_t((g.y0 + std::uint64_t(y) * g.dy) / p.dy) - p.y0, 0,
                                                  std::int64_t(p.height) - 1));
}

// Expects v already clamped to 0..top, since the table lookup has no bounds check.
std::uint16_t scale(const Source& s, std::int64_t v, bool sixteenBits)
{
    if (!s.scaled.empty()) return s.scaled[std::size_t(v)];
    const std::int64_t out = sixteenBits ? 65535 : 255;
    return std::uint16_t((v * out + s.top / 2) / s.top);
}

}  // namespace

Result<Layout> chooseLayout(Space space, std::span<const Plane> planes)
{
    if (space == Space::Eycc) return unsupported("e-YCC pictures are not read");
    Layout layout;
    unsigned colours = 0;
    bool flagged = false;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        // The first flagged plane wins; later ones are dropped and never counted as colour.
        if (planes[i].alpha) {
            if (!flagged) layout.alpha = std::int8_t(i);
            flagged = true;
        } else if (colours < 5) {
            layout.colourPlanes[colours++] = std::uint8_t(i);
        }
    }
    if (colours == 0) return corrupt("no colour components");
    const bool cmyk = space == Space::Cmyk && colours >= 4;
    layout.colours = cmyk ? 4 : (colours >= 3 && space != Space::Grey) ? 3 : 1;
    // Exactly one spare plane is needed: a grey picture with three unflagged planes gets no alpha.
    if (!flagged && colours == layout.colours + 1u) layout.alpha = std::int8_t(layout.colourPlanes[layout.colours]);

    const Plane& first = planes[layout.colourPlanes[0]];
    if (cmyk) {
        layout.model = Model::Cmyk;
    } else if (layout.colours == 1) {
        layout.model = Model::Grey;
    } else {
        const Plane& second = planes[layout.colourPlanes[1]];
        const bool subsampled = second.dx > first.dx || second.dy > first.dy;
        layout.model = space == Space::Sycc || (space == Space::Unspecified && subsampled) ? Model::Ycc : Model::Rgb;
    }
    // Only planes in use are checked, so a damaged spare does not fail the picture. One plane
    // deeper than 8 bits, even the alpha, makes the whole output 16-bit.
    for (unsigned k = 0; k < layout.channels(); ++k) {
        const Plane& p = planes[k < layout.colours ? layout.colourPlanes[k] : std::size_t(layout.alpha)];
        if (!p.data || p.width == 0 || p.height == 0 || p.dx == 0 || p.dy == 0 || p.precision < 1 || p.precision > 31)
            return corrupt("damaged component");
        if (p.precision > 8) layout.sixteenBits = true;
    }
    return layout;
}

Grid gridOf(const Layout& layout, std::span<const Plane> planes)
{
    const Plane& p = planes[layout.colourPlanes[0]];
    return {p.x0 * p.dx, p.y0 * p.dy, p.dx, p.dy, p.width, p.height};
}

// The buffer must hold width × height × channels samples, packed without row padding, and be
// aligned for 16-bit values when the layout is deep.
void interleave(const Layout& layout, std::span<const Plane> planes, const Grid& grid, std::uint8_t* out)
{
    const std::uint32_t width = grid.width, height = grid.height;
    const unsigned channels = layout.channels();
    const bool deep = layout.sixteenBits;
    std::vector<Source> sources;
    for (unsigned k = 0; k < channels; ++k)
        sources.push_back(
            sourceOf(planes[k < layout.colours ? layout.colourPlanes[k] : std::size_t(layout.alpha)], grid, deep));
    std::vector<std::size_t> rows(channels);
    auto put = [&](std::size_t at, std::uint16_t v) {
        if (deep)
            reinterpret_cast<std::uint16_t*>(out)[at] = v;
        else
            out[at] = std::uint8_t(v);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (unsigned k = 0; k < channels; ++k)
            rows[k] = std::size_t(rowOf(*sources[k].plane, grid, y)) * sources[k].plane->width;
        std::size_t at = std::size_t(y) * width * channels;
        for (std::uint32_t x = 0; x < width; ++x, at += channels) {
            unsigned k = 0;
            if (layout.model == Model::Ycc) {
                // Full-range YCbCr with BT.601's weights, as sYCC defines it.
                const Source& l = sources[0];
                const double luma = double(l.value(rows[0] + l.col[x]));
                // Chroma is centred on zero by taking off half its range, 128 at 8 bits. Luma 100
                // with Cb 128 and Cr 178 gives 170, 64, 100.
                const double cb = double(sources[1].value(rows[1] + sources[1].col[x]) - (sources[1].top + 1) / 2);
                const double cr = double(sources[2].value(rows[2] + sources[2].col[x]) - (sources[2].top + 1) / 2);
                const double rgb[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
                for (; k < 3; ++k)
                    put(at + k, scale(l, std::clamp<std::int64_t>(std::llround(rgb[k]), 0, l.top), deep));
            }
            // After a YCC pixel k is already 3, so only an alpha is left; other models copy all
            // their channels here.
            for (; k < channels; ++k) {
                const Source& s = sources[k];
                put(at + k, scale(s, s.value(rows[k] + s.col[x]), deep));
            }
        }
    }
}

}  // namespace imaging::jpeg2000
