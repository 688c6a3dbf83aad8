// What a PNG file says about its colours, for both of its decode paths.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::png {

// From the chunks before the image data: cICP first, then iCCP (its profile inflated), as the
// PNG format ranks them; an sRGB chunk, or none of them, means sRGB (nothing said).
// A chunk that is damaged (CRC, length, deflate stream) is not used.
ColourInfo readColour(ByteView bytes);

}  // namespace imaging::png
