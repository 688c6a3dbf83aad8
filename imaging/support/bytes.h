// Byte buffers and byte order, in one place for every codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace imaging {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Loads and stores of fixed byte order at any alignment. Callers check bounds first.
inline std::uint16_t loadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint16_t loadBe16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t loadLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint32_t loadBe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

inline std::uint16_t loadLe16(ByteView b, std::size_t at) { return loadLe16(b.data() + at); }
inline std::uint32_t loadLe32(ByteView b, std::size_t at) { return loadLe32(b.data() + at); }
inline std::uint16_t loadBe16(ByteView b, std::size_t at) { return loadBe16(b.data() + at); }
inline std::uint32_t loadBe32(ByteView b, std::size_t at) { return loadBe32(b.data() + at); }

inline void storeLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v)
{
    storeLe16(p, std::uint16_t(v));
    storeLe16(p + 2, std::uint16_t(v >> 16));
}
inline void storeBe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void storeBe32(std::uint8_t* p, std::uint32_t v)
{
    storeBe16(p, std::uint16_t(v >> 16));
    storeBe16(p + 2, std::uint16_t(v));
}

}  // namespace imaging
