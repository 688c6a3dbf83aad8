// JPEG 2000: JP2 files and bare J2K/J2C codestreams, over OpenJPEG (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::jpeg2000 {

// The whole picture of a JP2 file or a codestream, its components as the file states them:
// grey, RGB, YCC (sYCC, subsampled chroma widened) into RGB, CMYK through the file's profile
// (or the plain ink model without one) into RGB; an alpha component kept; samples deeper than
// 8 bits widened to 16. The file's ICC profile goes with the frame, as every decoder's does.
// L*a*b* and e-YCC pictures fail with Unsupported; a codestream cut short fails as Corrupt.
// OpenJPEG runs in a child process.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::jpeg2000
