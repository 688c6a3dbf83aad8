// Source files of every readable format, made in memory for the conversion tests.
#pragma once

#include "imaging/bitmap.h"
#include "imaging/container.h"

namespace fixtures {

// A 48 × 32 frame of six colours: few enough for a GIF palette, so every lossless
// container holds it exactly.
imaging::Bitmap sourceFrame();

// sourceFrame() encoded as a whole file of that container (ICO: one PNG-coded entry;
// WebP: lossless).
imaging::Bytes sourceFile(imaging::Container container);

// A two-frame GIF and a two-page TIFF whose first frame is sourceFrame() and whose second
// is plain black.
imaging::Bytes twoFrameGif();
imaging::Bytes twoPageTiff();

// A JPEG of a 4 × 2 frame whose EXIF block gives this orientation.
imaging::Bytes jpegWithOrientation(int orientation);

}  // namespace fixtures
