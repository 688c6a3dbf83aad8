/*
 * Refuses every WebP picture as unsupported, reading neither bytes nor limits.
 */
#include "webp.h"

namespace imaging::webp {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("WebP decoder not built yet"); }

}  // namespace imaging::webp
