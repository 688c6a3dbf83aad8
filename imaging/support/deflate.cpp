#include "imaging/support/deflate.h"

#include <algorithm>
#include <memory>

#include <isa-l/igzip_lib.h>

namespace imaging::deflate {

namespace {

// ISA-L's level 3, its best, with its smallest work buffer: a little larger output than
// libdeflate's fastest level in far less time (bench/NOTES.md).
constexpr int kLevel = 3;
constexpr std::size_t kLevelBufferBytes = ISAL_DEF_LVL3_SMALL;
constexpr std::uint32_t kAdlerBase = 65521;

}  // namespace

Compressor::Compressor() : levelBuffer_(new std::uint8_t[kLevelBufferBytes]) {}

Compressor::~Compressor() = default;

bool Compressor::zlibStream(ByteView in, Bytes& out) { return compress(in, IGZIP_ZLIB, true, out); }

bool Compressor::piece(ByteView in, bool last, Bytes& out) { return compress(in, IGZIP_DEFLATE, last, out); }

bool Compressor::compress(ByteView in, int wrapper, bool last, Bytes& out)
{
    if (in.size() > UINT32_MAX / 2) return false;  // ISA-L counts in 32 bits
    // Room for stored blocks (5 bytes per 65535), which ISA-L falls back to when the data does
    // not compress, and for the zlib header and trailer.
    const std::size_t room = in.size() + (in.size() / 65535 + 1) * 5 + 16;
    if (scratch_.size() < room) scratch_.resize(room);
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.level = kLevel;
    stream.level_buf = levelBuffer_.get();
    stream.level_buf_size = kLevelBufferBytes;
    stream.gzip_flag = std::uint16_t(wrapper);
    stream.flush = last ? NO_FLUSH : FULL_FLUSH;
    stream.end_of_stream = last ? 1 : 0;
    stream.next_in = const_cast<std::uint8_t*>(in.data());
    stream.avail_in = std::uint32_t(in.size());
    stream.next_out = scratch_.data();
    stream.avail_out = std::uint32_t(room);
    if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return false;
    out.assign(scratch_.begin(), scratch_.begin() + stream.total_out);
    return true;
}

namespace {

// The one inflate loop behind both entry points. room(offset, n) says where the next n bytes
// of output go (stretches of at most maxStretch, asked for only once the previous one is
// full), or null to stop; past size, output goes to spill, and any byte there means the
// stream holds more than asked for.
template <class Room>
bool inflateParts(std::span<const ByteView> parts, std::size_t size, std::size_t maxStretch, Room&& room)
{
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    std::uint8_t spill[64];
    std::size_t given = 0;
    bool spilling = false;
    const auto giveRoom = [&] {
        if (given < size) {
            const std::size_t n = std::min(size - given, maxStretch);
            std::uint8_t* at = room(given, n);
            if (!at) return false;
            state->next_out = at;
            state->avail_out = std::uint32_t(n);
            given += n;
        } else {
            spilling = true;
            state->next_out = spill;
            state->avail_out = sizeof spill;
        }
        return true;
    };
    const auto finished = [&] { return state->block_state == ISAL_BLOCK_FINISH; };
    if (!giveRoom()) return false;
    for (const ByteView part : parts) {
        if (finished()) {
            if (!part.empty()) return false;
            continue;
        }
        if (part.size() > UINT32_MAX) return false;
        state->next_in = const_cast<std::uint8_t*>(part.data());
        state->avail_in = std::uint32_t(part.size());
        for (;;) {
            if (state->avail_out == 0 && !giveRoom()) return false;
            if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return false;
            if (spilling && state->next_out != spill) return false;
            if (finished()) break;
            if (state->avail_in == 0 && state->avail_out > 0) break;  // wants the next part
        }
        // ISA-L may have read bytes past the stream's end into its bit buffer.
        if (finished() && (state->avail_in != 0 || state->read_in_length >= 8)) return false;
    }
    return finished() && (spilling || (given == size && state->avail_out == 0));
}

}  // namespace

bool inflateZlib(std::span<const ByteView> parts, std::uint8_t* out, std::size_t size)
{
    // In pieces ISA-L can count.
    return inflateParts(parts, size, std::size_t{1} << 30,
                        [out](std::size_t offset, std::size_t) { return out + offset; });
}

bool inflateZlibInPieces(std::span<const ByteView> parts, std::size_t size,
                         const std::function<bool(std::size_t offset, ByteView piece)>& visit)
{
    // Small enough to stay in the cache, large enough that ISA-L seldom stops to switch.
    constexpr std::size_t kWindow = std::size_t{256} << 10;
    const auto window = std::make_unique<std::uint8_t[]>(kWindow);
    std::size_t pending = 0, pendingOffset = 0;  // the stretch handed out last, not yet visited
    const auto room = [&](std::size_t offset, std::size_t n) -> std::uint8_t* {
        if (pending && !visit(pendingOffset, ByteView(window.get(), pending))) return nullptr;
        pendingOffset = offset;
        pending = n;
        return window.get();
    };
    if (!inflateParts(parts, size, kWindow, room)) return false;
    return !pending || visit(pendingOffset, ByteView(window.get(), pending));
}

std::uint32_t adler32(std::uint32_t adler, ByteView data) { return isal_adler32(adler, data.data(), data.size()); }

// With S1 = 1 + the sum of the bytes and S2 = the sum of S1 after each byte, appending B to A
// gives S1 = S1a + S1b - 1 and S2 = S2a + S2b + lengthB * (S1a - 1), all modulo 65521.
std::uint32_t adler32Join(std::uint32_t adlerA, std::uint32_t adlerB, std::uint64_t lengthB)
{
    const std::uint64_t s1a = adlerA & 0xffff, s2a = adlerA >> 16;
    const std::uint64_t s1b = adlerB & 0xffff, s2b = adlerB >> 16;
    const std::uint64_t n = lengthB % kAdlerBase;
    const std::uint64_t s1 = (s1a + s1b + kAdlerBase - 1) % kAdlerBase;
    const std::uint64_t s2 = (s2a + s2b + n * ((s1a + kAdlerBase - 1) % kAdlerBase)) % kAdlerBase;
    return std::uint32_t(s2 << 16 | s1);
}

}  // namespace imaging::deflate
