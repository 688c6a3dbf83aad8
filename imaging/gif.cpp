#include "gif.h"

namespace imaging::gif {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("GIF decoder not built yet"); }

FormatSet acceptedFormats() { return {PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap&) { return encodeFailed("GIF encoder not built yet"); }

}  // namespace imaging::gif
