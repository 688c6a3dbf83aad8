#include "imaging/formats/png_colour.h"

#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>

#include "imaging/formats/png_chunks.h"

namespace imaging::png {

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// iCCP: a name of 1 to 79 bytes, a zero, compression method 0, then a zlib stream.
Bytes inflateProfile(const std::uint8_t* body, std::size_t length)
{
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(body, 0, std::min<std::size_t>(length, 80)));
    if (!end || end == body || std::size_t(end - body) + 2 > length || end[1] != 0) return {};
    const std::uint8_t* stream = end + 2;
    const std::size_t streamSize = length - std::size_t(stream - body);
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return {};
    Bytes out;
    // Profiles are mostly a few kilobytes; grow until the stream fits.
    for (std::size_t room = std::size_t{64} << 10; room <= kMaxAncillaryBytes; room *= 2) {
        out.resize(room);
        std::size_t written = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress(inflater.get(), stream, streamSize, out.data(), out.size(), &written);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(written);
            return out;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) break;
    }
    return {};
}

}  // namespace

ColourInfo readColour(ByteView bytes)
{
    ColourInfo colour;
    const std::uint8_t* iccp = nullptr;
    std::size_t iccpLength = 0;
    ChunkWalk walk(bytes, 8);
    while (const auto chunk = walk.next()) {
        if (chunk->tag == chunkTag("IDAT") || chunk->tag == chunkTag("IEND")) break;  // they come before it
        const bool wanted = chunk->tag == chunkTag("iCCP") || chunk->tag == chunkTag("cICP");
        if (!wanted || !chunk->crcHolds()) continue;
        const std::uint8_t* body = chunk->body.data();
        const std::size_t length = chunk->body.size();
        if (chunk->tag == chunkTag("cICP")) {
            // RGB samples only: a matrix other than identity has no place in a PNG file.
            if (length == 4 && body[2] == h273::matrix::kIdentity && !colour.cicp)
                colour.cicp = ColourInfo::Cicp{body[0], body[1], body[2], body[3] != 0};
        } else if (!iccp) {
            iccp = body, iccpLength = length;
        }
    }
    if (colour.cicp) return colour;  // it overrides any profile
    if (iccp) {
        try {
            colour.icc = inflateProfile(iccp, iccpLength);
        } catch (const std::bad_alloc&) {
            colour.icc.clear();
        }
    }
    return colour;
}

}  // namespace imaging::png
