#include "imaging/formats/png_chunks.h"

#include <libdeflate.h>

namespace imaging::png {

bool Chunk::crcHolds() const { return libdeflate_crc32(0, type, body.size() + 4) == loadBe32(type + 4 + body.size()); }

std::optional<Chunk> ChunkWalk::next()
{
    const std::size_t size = file_.size();
    if (at_ + 12 > size) return std::nullopt;
    const std::uint32_t length = loadBe32(file_.data() + at_);
    if (length > size - at_ - 12) return std::nullopt;
    Chunk c;
    c.type = file_.data() + at_ + 4;
    c.tag = loadBe32(c.type);
    c.body = ByteView(c.type + 4, length);
    at_ += 12 + std::size_t(length);
    return c;
}

}  // namespace imaging::png
