/*
 * Answers each BMP decode with an unsupported status and each encode with a failure, whatever the
 * input.
 */
#include "bmp.h"

namespace imaging::bmp {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("BMP decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("BMP encoder not built yet"); }

}  // namespace imaging::bmp
