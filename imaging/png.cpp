#include "png.h"

namespace imaging::png {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("PNG decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("PNG encoder not built yet"); }

}  // namespace imaging::png
