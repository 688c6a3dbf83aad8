// CIE L*a*b* TIFFs brought to sRGB.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::tiff::detail {

// How the a* and b* samples are stored: CIELab as signed numbers, ICCLab offset by half the range.
enum class LabEncoding { Signed, Offset };

// The frame holds the stored L*, a*, b* samples in its R, G, B channels (8 or 16 bits, as
// read); replaces them in place with sRGB. Alpha, if any, is left as it is.
Status labToSrgb(Bitmap& frame, LabEncoding encoding);

}  // namespace imaging::tiff::detail
