// Turning a frame upright as viewers show it, from an EXIF/TIFF orientation value.
#pragma once

#include "imaging/bitmap.h"

namespace imaging {

// orientation 1 (or any value outside 2..8) gives the frame back unchanged, without a copy.
Result<Bitmap> applyOrientation(Bitmap frame, int orientation);

// The orientation stored in a TIFF structure (an EXIF block without its "Exif\0\0" prefix,
// or a TIFF file); 1 when there is none or it cannot be read.
int readTiffOrientation(ByteView tiff);

}  // namespace imaging
