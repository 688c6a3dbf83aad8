// Our own decoder for a GIF image's LZW data, because giflib's spends most of a GIF
// conversion's time (bench/NOTES.md). It writes each code's string straight into the frame as
// a copy of the earlier output it repeats, and takes only well-formed data; anything else goes
// back to giflib.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/bitmap.h"

namespace imaging::gif {

// Decodes the image data whose sub-blocks start at file[dataStart] (the first block's size
// byte), with the given minimum code size, into exactly count pixels at out. Codes past the
// last pixel are ignored, as giflib does. Gives false, with out in any state, where the data
// is not plainly sound: a code not yet in the table, a code size outside 2 to 8, the end of
// the image before its last pixel, or sub-blocks running past the end of the file.
bool decodeLzw(ByteView file, std::size_t dataStart, int minCodeSize, std::uint8_t* out, std::size_t count);

}  // namespace imaging::gif
