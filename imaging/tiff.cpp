/*
 * Answers every call without touching its input: decoding is reported as unsupported, encoding as
 * failed.
 */
#include "tiff.h"

namespace imaging::tiff {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("TIFF decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("TIFF encoder not built yet"); }

}  // namespace imaging::tiff
