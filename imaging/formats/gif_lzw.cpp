#include "imaging/formats/gif_lzw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace imaging::gif {

namespace {

constexpr unsigned kTableSize = 4096;  // codes are at most 12 bits
constexpr unsigned kMaxCodeSize = 12;

// Every string of the table is a run of the output already written: the previous code's
// string and the byte after it. So an entry is where that run starts and its length, and
// emitting a code is a copy from earlier in the frame rather than a walk along a chain.
struct Entry {
    std::uint32_t start;
    std::uint32_t length;
};

// The data sub-blocks from at, laid end to end, with eight zero bytes after them so that the
// bit reader may always load a whole word. False if the blocks run past the end of the file
// before the empty block that closes them.
bool gatherBlocks(ByteView file, std::size_t at, std::vector<std::uint8_t>& data)
{
    std::size_t total = 0;
    for (std::size_t p = at;;) {
        if (p >= file.size()) return false;
        const std::size_t n = file[p];
        if (n == 0) break;
        if (n > file.size() - p - 1) return false;
        total += n;
        p += 1 + n;
    }
    data.resize(total + 8);
    std::uint8_t* to = data.data();
    for (std::size_t p = at; file[p] != 0; p += 1 + file[p]) {
        std::memcpy(to, file.data() + p + 1, file[p]);
        to += file[p];
    }
    return true;
}

// Copies length bytes from out + from to out + to, where from + length <= to, and never
// writes at or past end. Away from the end it copies in blocks of 16 and may write up to 15
// bytes of rubbish after the run, which the following strings overwrite.
inline void copyRun(std::uint8_t* out, std::size_t from, std::size_t to, std::size_t length, std::size_t end)
{
    if (to + length + 16 <= end) {
        for (std::size_t i = 0; i < length; i += 16) {
            std::uint8_t block[16];
            std::memcpy(block, out + from + i, 16);
            std::memcpy(out + to + i, block, 16);
        }
    } else {
        for (std::size_t i = 0; i < length && to + i < end; ++i) out[to + i] = out[from + i];
    }
}

}  // namespace

bool decodeLzw(ByteView file, std::size_t dataStart, int minCodeSize, std::uint8_t* out, std::size_t count)
{
    if (minCodeSize < 2 || minCodeSize > 8 || count > UINT32_MAX) return false;
    std::vector<std::uint8_t> data;
    if (!gatherBlocks(file, dataStart, data)) return false;

    auto table = std::make_unique<Entry[]>(kTableSize);
    const unsigned clear = 1u << minCodeSize, endOfImage = clear + 1;
    unsigned codeSize = unsigned(minCodeSize) + 1;
    unsigned next = clear + 2;      // the code the next new string gets
    bool afterClear = true;         // no previous string to extend
    std::size_t previousStart = 0;  // where the previous code's string was written
    std::size_t previousLength = 0;
    const std::uint64_t bitEnd = 8 * std::uint64_t(data.size() - 8);
    std::uint64_t bit = 0;
    std::size_t done = 0;
    while (done < count) {
        if (bit + codeSize > bitEnd) return false;  // the data ends before the image does
        std::uint64_t word;
        std::memcpy(&word, data.data() + (bit >> 3), sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        const unsigned code = unsigned(word >> (bit & 7)) & ((1u << codeSize) - 1);
        bit += codeSize;

        if (code == clear) {
            codeSize = unsigned(minCodeSize) + 1;
            next = clear + 2;
            afterClear = true;
            continue;
        }
        if (code == endOfImage) return false;  // before the last pixel
        const bool grows = !afterClear && next < kTableSize;
        std::size_t length;
        if (code < clear) {
            out[done] = std::uint8_t(code);
            length = 1;
        } else if (code < next) {
            length = table[code].length;
            copyRun(out, table[code].start, done, length, count);
        } else if (code == next && grows) {
            // The string being defined: the previous one and its own first byte.
            length = previousLength + 1;
            copyRun(out, previousStart, done, previousLength, count);
            if (done + previousLength < count) out[done + previousLength] = out[previousStart];
        } else {
            return false;  // not in the table yet
        }
        if (grows) {
            table[next] = Entry{std::uint32_t(previousStart), std::uint32_t(previousLength + 1)};
            if (++next == (1u << codeSize) && codeSize < kMaxCodeSize) ++codeSize;
        }
        afterClear = false;
        previousStart = done;
        previousLength = length;
        // Pixels past the image's last one are dropped.
        done += std::min(length, count - done);
    }
    return true;
}

}  // namespace imaging::gif
