// Container formats, recognised by the first bytes of a file (never by its name).
#pragma once

#include "imaging/bitmap.h"

namespace imaging {

// Heif is HEIF with HEVC (and any ISO-BMFF image file that names no AV1 brand), Avif HEIF
// with AV1; Raw a camera's raw sensor data (DNG and the makers' own formats).
enum class Container { Unknown, Bmp, Png, Jpeg, Gif, Tiff, JpegXr, Ico, Webp, Heif, Avif, JpegXl, Raw };

const char* toString(Container c);

// The container whose signature the bytes start with; Unknown when none matches.
Container sniff(ByteView bytes);

}  // namespace imaging
