/*
 * Recognises a TIFF by its first four bytes and settles byte order and offset width once, so that
 * later reads through TiffStructure need only a position.
 */
#include "imaging/tiff_header.h"

#include <algorithm>
#include <cstring>

namespace imaging {

bool hasTiffSignature(ByteView bytes)
{
    // The size test comes first because memcmp reads four bytes.
    return bytes.size() >= 4 && std::any_of(kTiffSignatures.begin(), kTiffSignatures.end(), [&](std::string_view s) {
               return std::memcmp(bytes.data(), s.data(), 4) == 0;
           });
}

std::uint64_t TiffStructure::u64(std::size_t at) const
{
    const std::uint64_t a = u32(at), b = u32(at + 4);
    // Words 1 then 0 give 1 in little-endian order, 1 << 32 in big-endian.
    return little_ ? a | b << 32 : a << 32 | b;
}

std::optional<TiffStructure> TiffStructure::open(ByteView bytes)
{
    if (!hasTiffSignature(bytes) || bytes.size() < 8) return std::nullopt;
    const bool little = bytes[0] == 'I';
    // 43 lies in byte 2 after II, in byte 3 after MM.
    const TiffStructure t(bytes, little, bytes[2] == 43 || bytes[3] == 43);
    // BigTIFF: the size of an offset, 8, and a reserved zero, then the first directory's offset.
    if (t.big_ && (bytes.size() < 16 || t.u16(4) != 8 || t.u16(6) != 0)) return std::nullopt;
    return t;
}

}  // namespace imaging
