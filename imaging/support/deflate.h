// Deflate over ISA-L: for the encoders, independent pieces that several threads can make at
// once and that join into one stream; for the decoders, a stream inflated from its parts in
// place, with no joined copy of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "imaging/support/bytes.h"

namespace imaging::deflate {

// One per thread: it holds ISA-L's work buffer for the level used.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // A whole zlib stream of the input into out. False only if ISA-L refuses.
    bool zlibStream(ByteView in, Bytes& out);
    // A piece of raw Deflate into out. Pieces made apart and laid end to end in order form one
    // stream: each ends on a byte boundary and refers to nothing before it, and only the one
    // marked last closes the stream.
    bool piece(ByteView in, bool last, Bytes& out);

private:
    bool compress(ByteView in, int wrapper, bool last, Bytes& out);
    std::unique_ptr<std::uint8_t[]> levelBuffer_;
    // ISA-L writes here, with room for the worst case, and each result is copied out at its
    // own size: a vector shrunk by resize() would keep the worst case's memory.
    Bytes scratch_;
};

// Inflates one zlib stream laid end to end across parts (the IDAT chunks of a PNG, say) into
// exactly size bytes at out. True only if the stream is whole and sound, its checksum agrees,
// it gives exactly size bytes and nothing follows it in the parts.
bool inflateZlib(std::span<const ByteView> parts, std::uint8_t* out, std::size_t size);

// The verdict of inflateZlib on the same parts and size, without room for the whole output:
// the stream is inflated through a small window, and each stretch of output is handed to
// visit in order, with its offset in the whole. visit returning false stops with false.
bool inflateZlibInPieces(std::span<const ByteView> parts, std::size_t size,
                         const std::function<bool(std::size_t offset, ByteView piece)>& visit);

// The Adler-32 checksum a zlib stream ends with: of data, continued from adler.
std::uint32_t adler32(std::uint32_t adler, ByteView data);
// The Adler-32 of A followed by B, from the checksums of A and of B and B's length.
std::uint32_t adler32Join(std::uint32_t adlerA, std::uint32_t adlerB, std::uint64_t lengthB);

}  // namespace imaging::deflate
