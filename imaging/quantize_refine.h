// Palette refinement behind the default quantizer: k-means in plain RGB over the distinct
// colours of a frame, and the final remap of its pixels. Internal to imaging_quantize; the
// tests reach it to check the histogram path against a pass over every pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/bitmap.h"

namespace imaging::quant {

// The distinct opaque colours of a frame with their counts, and for every pixel the index of
// its colour, or kClear for a pixel under half alpha (GIF has only on/off transparency).
struct ColourHistogram {
    static constexpr std::uint32_t kClear = UINT32_MAX;
    std::vector<Rgba> colours;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> pixelColour;
    bool anyClear = false;
};

// src is Rgb8 or Rgba8.
ColourHistogram buildHistogram(const Bitmap& src);

// Up to maxPasses of Lloyd's k-means over the histogram, stopping early once no entry moves;
// entries whose alpha is 0 stay where they are. Gives the passes run.
int refinePalette(const ColourHistogram& histogram, std::vector<Rgba>& palette, int maxPasses);

// Writes into out (Indexed8, width × height = the histogram's pixels) the nearest entry of each
// pixel, keeping the previous pixel's entry along a row while it is within runTolerance (a
// squared RGB distance) of the nearest. Transparent pixels get clearIndex.
void remapPixels(const ColourHistogram& histogram, const std::vector<Rgba>& palette, int runTolerance,
                 std::uint8_t clearIndex, Bitmap& out);

}  // namespace imaging::quant
