// TIFF's header and first directory, read by hand for the few tags needed before any decoder
// runs: whether a TIFF is a camera's raw file (sniffing) and the orientation in an EXIF block.
// libtiff belongs to the TIFF codec, which the core does not include. Classic TIFF and BigTIFF
// alike: BigTIFF's directory holds 20-byte entries with 8-byte counts and values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "imaging/support/bytes.h"

namespace imaging {

// The four bytes every TIFF file starts with: classic TIFF (42) and BigTIFF (43), each in
// either byte order. The one list of them.
inline constexpr std::array<std::string_view, 4> kTiffSignatures{
    std::string_view("II*\0", 4), std::string_view("MM\0*", 4), std::string_view("II+\0", 4),
    std::string_view("MM\0+", 4),  // BigTIFF
};

bool hasTiffSignature(ByteView bytes);

// One entry of a directory. field: where its value lies in the bytes when it fits there (4 bytes
// in classic TIFF, 8 in BigTIFF), else where the offset of its value lies.
struct TiffEntry {
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    std::size_t field = 0;
};

class TiffStructure {
public:
    // Nothing when the bytes do not start with a TIFF header (BigTIFF's with 8-byte offsets).
    static std::optional<TiffStructure> open(ByteView bytes);

    bool big() const { return big_; }
    std::uint16_t u16(std::size_t at) const { return little_ ? loadLe16(bytes_, at) : loadBe16(bytes_, at); }
    std::uint32_t u32(std::size_t at) const { return little_ ? loadLe32(bytes_, at) : loadBe32(bytes_, at); }
    std::uint64_t u64(std::size_t at) const;
    // The offset in a value field: 4 bytes in classic TIFF, 8 in BigTIFF.
    std::uint64_t offsetAt(std::size_t at) const { return big_ ? u64(at) : u32(at); }
    // The bytes of a value field: a value that fits lies in it, a longer one where it points.
    std::size_t fieldBytes() const { return big_ ? 8 : 4; }

    // Calls visit(entry) for the entries of the first directory in order, as far as they lie
    // whole inside the bytes, until visit returns false. None when the directory's offset or
    // its count is outside the bytes.
    template <class Visit>
    void forEachFirstEntry(Visit&& visit) const
    {
        const std::size_t countBytes = big_ ? 8 : 2, entryBytes = big_ ? 20 : 12;
        const std::uint64_t ifd = offsetAt(4 + (big_ ? 4 : 0));
        if (ifd < (big_ ? 16u : 8u) || ifd > bytes_.size() - countBytes) return;
        const std::uint64_t count = big_ ? u64(ifd) : u16(ifd);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t at = std::size_t(ifd + countBytes + entryBytes * i);
            if (at + entryBytes > bytes_.size()) return;
            TiffEntry e;
            e.tag = u16(at);
            e.type = u16(at + 2);
            e.count = big_ ? u64(at + 4) : u32(at + 4);
            e.field = at + (big_ ? 12 : 8);
            if (!visit(e)) return;
        }
    }

private:
    TiffStructure(ByteView bytes, bool little, bool big) : bytes_(bytes), little_(little), big_(big) {}
    ByteView bytes_;
    bool little_, big_;
};

}  // namespace imaging
