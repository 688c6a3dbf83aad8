// HEIF (HEVC) and AVIF (AV1) over libheif (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::heif {

// The primary image of a HEIF file, as shown: grid tiles assembled, rotation, mirroring and
// cropping of the container applied (orientation stays 1), alpha kept, samples deeper than
// 8 bits widened to 16. The HEVC decoder runs in a child process.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::heif

namespace imaging::avif {

// The primary image of an AVIF file, as heif::decode gives it. AV1 is decoded in this
// process; a file that holds HEVC data whatever its brands say goes to heif::decode.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

// True when the file holds an HEVC configuration box, without which libheif passes nothing to
// the HEVC decoder: such a file is decoded in the child process.
bool holdsHevc(ByteView bytes);

}  // namespace imaging::avif
