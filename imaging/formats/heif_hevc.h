// HEVC for libheif through libavcodec, which decodes HEIF tiles half again as fast as libde265
// and gives the same samples. libheif keeps the item structure (grids, transforms, alpha,
// colour); this decoder only turns one coded picture into planes.
#pragma once

#include <optional>

#include "imaging/bitmap.h"

namespace imaging::heif {

// Opens libavcodec and registers the decoder with libheif, once per process, preferred to
// libde265 for HEVC. Without libavcodec nothing is registered: libde265 decodes.
void registerHevcDecoder();

// Whether libheif takes this decoder (true, the default) or libde265 for the next decodes in
// this process. libheif 1.15 chooses by priority alone (it ignores decoder_id), so the choice
// is made here.
void useLibavcodec(bool use);

// The code points (the VUI's) of the first picture this decoder gave since the last call of
// forgetStreamCicp(): libheif 1.15 hands the pictures it did not convert out without them. The
// first is the main picture's, decoded before its alpha plane.
void forgetStreamCicp();
std::optional<ColourInfo::Cicp> streamCicp();

// How many streams the decoder has refused so far in this process: a decode that fails with
// this count raised is tried again with libde265.
unsigned hevcRefusals();

}  // namespace imaging::heif
