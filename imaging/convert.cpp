#include "convert.h"

namespace imaging {

std::optional<PixelFormat> chooseFormat(const Bitmap&, FormatSet) { return std::nullopt; }

Result<Bitmap> convertTo(const Bitmap&, PixelFormat, const Quantizer&) { return unsupported("not built yet"); }

}  // namespace imaging
