// Container formats, recognised by the first bytes of a file (never by its name).
#pragma once

#include "imaging/bitmap.h"

namespace imaging {

enum class Container { Unknown, Bmp, Png, Jpeg, Gif, Tiff, JpegXr, Ico, Webp };

const char* toString(Container c);

// The container whose signature the bytes start with; Unknown when none matches.
Container sniff(ByteView bytes);

}  // namespace imaging
