// JPEG 2000 components as OpenJPEG decodes them (one plane of 32-bit samples each, perhaps
// subsampled) into interleaved 8- or 16-bit pixels. Kept apart from the library glue so that
// it can be tested over planes made by hand.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/status.h"

namespace imaging::jpeg2000 {

// One component as decoded: width × height samples, one every dx × dy points of the
// reference grid, its first at (x0, y0) of the component's own grid (ceil(image x0 / dx)).
struct Plane {
    const std::int32_t* data = nullptr;
    std::uint32_t width = 0, height = 0, dx = 1, dy = 1, x0 = 0, y0 = 0;
    unsigned precision = 8;  // bits, 1 to 31
    bool isSigned = false;
    bool alpha = false;  // an opacity component, as the file's channel definitions say
};

// The colour space the file states (OpenJPEG's names for them).
enum class Space { Unspecified, Srgb, Grey, Sycc, Eycc, Cmyk };

enum class Model : std::uint8_t { Grey, Rgb, Ycc, Cmyk };

// Which planes make the picture and how they are written out.
struct Layout {
    Model model = Model::Rgb;
    std::uint8_t colours = 3;                        // planes of colour: 1, 3 or 4 (CMYK)
    std::int8_t alpha = -1;                          // the alpha plane, or -1
    std::uint8_t colourPlanes[5] = {0, 1, 2, 3, 4};  // the first five that are not alpha
    bool sixteenBits = false;
    unsigned channels() const { return colours + (alpha >= 0 ? 1u : 0u); }  // YCC is written as RGB
};

// The layout of the picture: colour planes by the stated space, or by their count where the
// file states none (one or two: grey; three: RGB, or YCC when the second is subsampled and
// the first is not). Without channel definitions, a second or a fourth plane beyond the
// colours is alpha, as OpenJPEG's own tools take it. e-YCC is refused.
Result<Layout> chooseLayout(Space space, std::span<const Plane> planes);

// The pixels of the picture on the reference grid: width × height of them, one every dx × dy
// points from (x0, y0).
struct Grid {
    std::uint32_t x0 = 0, y0 = 0, dx = 1, dy = 1, width = 0, height = 0;
};

// The picture's grid: that of its first colour plane. So a picture whose planes are all
// subsampled alike is as large as they are (as OpenJPEG's own tools write it), and one with
// subsampled chroma as large as its luma.
Grid gridOf(const Layout& layout, std::span<const Plane> planes);

// Writes the grid's pixels interleaved as the layout says (YCC turned into RGB, CMYK left as
// inks), at 8 or 16 bits, each sample scaled from its precision to the full range. Planes
// coarser than the grid are widened by repeating their samples.
void interleave(const Layout& layout, std::span<const Plane> planes, const Grid& grid, std::uint8_t* out);

}  // namespace imaging::jpeg2000
