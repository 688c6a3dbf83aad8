#include "orientation.h"

namespace imaging {

Result<Bitmap> applyOrientation(Bitmap frame, int) { return frame; }

int readTiffOrientation(ByteView) { return 1; }

}  // namespace imaging
