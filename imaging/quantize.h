// The seam between true colour and a palette: GIF writing asks a Quantizer for a palette
// and indices, so that colour choice can be tested (and replaced) apart from GIF framing.
#pragma once

#include "imaging/bitmap.h"

namespace imaging {

class Quantizer {
public:
    virtual ~Quantizer() = default;
    // src is Rgb8 or Rgba8. Gives an Indexed8 frame of at most maxColors entries; where the
    // source has transparency, fully transparent pixels share one entry whose alpha is 0.
    virtual Result<Bitmap> quantize(const Bitmap& src, unsigned maxColors) const = 0;
};

// The quantiser the encoders use (libimagequant behind it).
const Quantizer& defaultQuantizer();

}  // namespace imaging
