// ICO: Windows icons; the first entry, BMP- or PNG-coded.
#pragma once

#include "imaging/bitmap.h"

namespace imaging::ico {

// The decoders of the two kinds of entry, handed in by the registry.
struct EntryDecoders {
    Result<Frame> (*png)(ByteView file, const DecodeLimits& limits);  // a whole PNG file
    Result<Frame> (*dib)(ByteView dib, const DecodeLimits& limits);   // a DIB with its AND mask
};

// The first frame of a ICO file. Checks every size against limits before allocating.
// PNG-coded entries come out as entries.png gives them; BMP-coded ones as entries.dib does
// (Rgba8, with the alpha of 32-bit entries or else the transparency of the AND mask).
Result<Frame> decode(ByteView bytes, const DecodeLimits& limits, const EntryDecoders& entries);

}  // namespace imaging::ico
