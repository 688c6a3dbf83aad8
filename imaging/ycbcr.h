// Pictures as video codecs give them (a luma plane, two chroma planes at full, half or
// quarter resolution, 8 to 16 bits) into RGB frames, in one pass over the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "imaging/bitmap.h"

namespace imaging {

// The planes of one picture. Samples deeper than 8 bits are native-endian uint16_t.
struct YcbcrPlanes {
    std::uint32_t width = 0, height = 0;
    int bits = 8;                                 // of Y, Cb and Cr
    unsigned chromaShiftX = 0, chromaShiftY = 0;  // 1: half the luma's columns or rows
    const std::uint8_t* plane[3] = {};            // Y, Cb, Cr; Cb and Cr null for grey
    std::ptrdiff_t stride[3] = {};                // bytes from one row to the next
    const std::uint8_t* alpha = nullptr;          // full resolution, or null
    std::ptrdiff_t alphaStride = 0;
    int alphaBits = 8;
};

// How the samples map to R'G'B': the luma weights of a matrix and the range of the samples.
struct YcbcrCoding {
    float kr = 0.299f, kb = 0.114f;
    bool fullRange = true;
};

// The weights of the matrix these code points name (H.273's MatrixCoefficients): BT.709,
// BT.601 (5, 6; also for 2, unspecified, as libheif takes it), FCC, SMPTE 240M, BT.2020.
// Nothing for the others (GBR, YCgCo, the constant-luminance and chroma-derived ones), which
// this converter does not do.
std::optional<YcbcrCoding> ycbcrCoding(std::uint8_t matrix, bool fullRange);

// Writes the picture into out (rows of width × bytesPerPixel(format) bytes), format Rgb8 or
// Rgba8 (8-bit samples) or Rgb16 or Rgba16 (deeper samples rounded at their own depth, then
// widened to 16 bits by repeating their top bits below them, as the rest of the HEIF path does);
// alpha goes into the fourth channel, or 255 (65535) where there is none. Chroma at half
// resolution is repeated over the two pixels it covers, as libheif does. Rows are shared
// among up to threads threads.
void ycbcrToRgb(const YcbcrPlanes& in, const YcbcrCoding& coding, PixelFormat format, std::uint8_t* out,
                unsigned threads);

}  // namespace imaging
