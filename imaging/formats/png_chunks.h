// The chunks of a PNG file as they lie in it, for the parts of the PNG reader that walk them
// without libpng: the fast decode path and the colour description.
#pragma once

#include <cstdint>
#include <optional>

#include "imaging/bitmap.h"

namespace imaging::png {

// The largest ancillary chunk the decoder holds, decompressed: libpng's cap and the colour
// reader's alike. We keep none but the colour profile, and no real profile is near it.
inline constexpr std::size_t kMaxAncillaryBytes = std::size_t{8} << 20;

// A chunk type as a number, "IDAT" as 0x49444154.
constexpr std::uint32_t chunkTag(const char (&t)[5])
{
    return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
           std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint8_t(t[3]);
}

struct Chunk {
    std::uint32_t tag = 0;
    const std::uint8_t* type = nullptr;  // its four letters, then the body, then the CRC
    ByteView body;

    bool crcHolds() const;  // over the type and the body
    bool ancillary() const { return (type[0] & 0x20) != 0; }
};

// Steps through the chunks from an offset on (8: just past the signature). next() gives each
// chunk whose length, type, body and CRC lie inside the file, and nothing from the first that
// does not.
class ChunkWalk {
public:
    ChunkWalk(ByteView file, std::size_t from) : file_(file), at_(from) {}
    std::optional<Chunk> next();

private:
    ByteView file_;
    std::size_t at_;
};

}  // namespace imaging::png
