// An image's size read from the first bytes of its file, without decoding it.
#pragma once

#include <cstdint>
#include <optional>

#include "imaging/support/bytes.h"

namespace imaging {

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Width and height as the header of a PNG, GIF, BMP or JPEG file states them (for a JPEG,
// when its frame header lies within head); nothing for other containers or a head too short
// to tell. Only an estimate to plan memory by: the decoder checks the real header again.
std::optional<Dimensions> peekDimensions(ByteView head);

}  // namespace imaging
