#include "jxr.h"

namespace imaging::jxr {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("JPEG XR decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("JPEG XR encoder not built yet"); }

}  // namespace imaging::jxr
