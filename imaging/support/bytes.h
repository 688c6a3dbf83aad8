// Byte buffers and byte order, in one place for every codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace imaging {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace imaging
