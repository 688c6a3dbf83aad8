#include "ico.h"

namespace imaging::ico {

Result<Frame> decode(ByteView, const DecodeLimits&) { return unsupported("ICO decoder not built yet"); }

}  // namespace imaging::ico
