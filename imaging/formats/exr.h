// OpenEXR: scene-linear pictures (.exr), over OpenEXR 3 (decoding only).
#pragma once

#include "imaging/bitmap.h"

namespace imaging::exr {

// The first part of an OpenEXR file, as its display window frames it: RGB, RGBA, Y, YA or
// luminance-and-chroma channels (or, without any, those of its first named layer that has
// them), of half, float or unsigned-int samples (read through half,
// whose 11 bits of precision pass the tone map unchanged and whose top, 65504, is white long
// before). Its samples are scene-linear light (1.0: the reference white): they come out as the
// high-dynamic-range path's 16-bit PQ samples with its code points (see imaging/colour_hdr.h),
// grey as grey. Alpha, which OpenEXR stores premultiplied, comes out straight. Where the
// display window reaches past the data window the frame is black and transparent; data outside
// it is not shown. The chromaticities are taken as BT.709's. A file with none of these channels
// in any layer (only a depth channel, say) fails as Unsupported; deep images fail too.
// OpenEXR runs in a child process.
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits);

}  // namespace imaging::exr
