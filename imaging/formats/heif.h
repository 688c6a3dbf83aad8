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

// The primary image of an AVIF file, as heif::decode gives it (libheif with dav1d, in the
// child process as well).
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::avif
