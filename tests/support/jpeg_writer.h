// JPEG files written by libjpeg in the variants the tests need: colour spaces, sampling,
// progression, arithmetic coding, restarts, Adobe's marker, APP1 blocks and an ICC profile.
#pragma once

#include <cstdint>
#include <vector>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include "imaging/bitmap.h"

namespace testsupport {

struct JpegSettings {
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's choice for the input
    bool progressive = false;
    int hSamp = 1, vSamp = 1;  // of the first component
    int quality = 95;
    bool arithmetic = false;
    unsigned restartRows = 0;
    int adobe = -1;  // -1: libjpeg's choice, 0/1: the APP14 marker off or on
    std::vector<imaging::Bytes> app1 = {};
    imaging::Bytes icc = {};
    const jpeg_scan_info* script = nullptr;
    int scans = 0;
};

// Pixels in the layout `in` names (1, 3 or 4 samples a pixel), row after row. A fault in
// libjpeg throws std::runtime_error.
imaging::Bytes writeJpeg(const std::uint8_t* pixels, unsigned width, unsigned height, J_COLOR_SPACE in,
                         const JpegSettings& settings);

}  // namespace testsupport
