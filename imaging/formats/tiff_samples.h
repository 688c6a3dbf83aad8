// TIFF's stored samples onto the frame's channels: every depth from 1 to 32 bits and the
// floating-point ones brought to 8 or 16 bits, palettes, inverted grey, CMYK and the samples
// that are dropped. The reader (tiff_decode.cpp) picks the layout; this puts rows into frames.
#pragma once

#include <cstdint>
#include <optional>

#include "imaging/bitmap.h"
#include "imaging/colour.h"

namespace imaging::tiff::detail {

// How the stored samples map onto the frame's channels.
struct Layout {
    PixelFormat format = PixelFormat::Rgb8;
    unsigned bps = 8;
    unsigned spp = 1;
    bool floating = false;  // IEEE samples of 16, 32 or 64 bits, shown over [0, 1]
    bool separate = false;  // one plane per sample
    int colorSamples = 1;   // 1 grey or palette, 3 RGB or L*a*b*, 4 CMYK
    int alphaSample = -1;   // sample index of the alpha, -1 without
    bool minIsWhite = false;
    bool palette = false;
    bool cmyk = false;
    bool associatedAlpha = false;
    std::optional<colour::LabEncoding> lab;           // the R, G, B channels get L*, a*, b* as stored, converted after
    const colour::CmykToSrgb* cmykProfile = nullptr;  // 8-bit contiguous CMYK through its profile

    int outChannels() const { return channelCount(format); }

    // The output channel a sample feeds, or -1 for samples we drop. CMYK's K feeds no channel
    // of its own but darkens the three before it.
    int channelOf(unsigned sample) const
    {
        if (int(sample) < colorSamples) return cmyk && sample == 3 ? 3 : int(sample);
        if (int(sample) == alphaSample) return outChannels() - 1;
        return -1;
    }
};

// Writes n pixels of one decoded row (all samples, or only plane `plane` when separate)
// into out at (x, y).
void putRow(const Layout& l, const std::uint8_t* src, std::uint32_t n, Bitmap& out, std::uint32_t x, std::uint32_t y,
            unsigned plane);

}  // namespace imaging::tiff::detail
