#include "jpeg.h"

namespace imaging::jpeg {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("JPEG decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("JPEG encoder not built yet"); }

}  // namespace imaging::jpeg
