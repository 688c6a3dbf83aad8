#include "gif_lzw.h"

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace imaging::gif {

namespace {

constexpr unsigned kTableSize = 4096;  // codes are at most 12 bits
constexpr unsigned kMaxCodeSize = 12;

// One string of the table: its last byte, the code of the string before that byte, its first
// byte and its length. Literals are strings of one byte.
struct Entry {
    std::uint16_t prefix;
    std::uint16_t length;
    std::uint8_t suffix;
    std::uint8_t first;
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

// Writes the string of code, length bytes, ending at last.
inline void writeString(const Entry* table, unsigned code, std::size_t length, std::uint8_t* last)
{
    for (std::size_t i = 0; i < length; ++i) {
        const Entry& e = table[code];
        *last-- = e.suffix;
        code = e.prefix;
    }
}

}  // namespace

bool decodeLzw(ByteView file, std::size_t dataStart, int minCodeSize, std::uint8_t* out, std::size_t count)
{
    if (minCodeSize < 2 || minCodeSize > 8) return false;
    std::vector<std::uint8_t> data;
    if (!gatherBlocks(file, dataStart, data)) return false;

    auto table = std::make_unique<Entry[]>(kTableSize);
    const unsigned clear = 1u << minCodeSize, endOfImage = clear + 1;
    for (unsigned c = 0; c < clear; ++c) table[c] = Entry{0, 1, std::uint8_t(c), std::uint8_t(c)};

    unsigned codeSize = unsigned(minCodeSize) + 1;
    unsigned next = clear + 2;  // the code the next new string gets
    int previous = -1;          // none right after a clear code
    const std::uint64_t bitEnd = 8 * std::uint64_t(data.size() - 8);
    std::uint64_t bit = 0;
    std::uint8_t spill[kTableSize];  // a last string longer than the room left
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
            previous = -1;
            continue;
        }
        if (code == endOfImage) return false;  // before the last pixel
        const bool grows = previous >= 0 && next < kTableSize;
        if (code < next) {
            if (grows) {
                const Entry& p = table[unsigned(previous)];
                table[next] = Entry{std::uint16_t(previous), std::uint16_t(p.length + 1), table[code].first, p.first};
            }
        } else if (code == next && grows) {
            // The string being defined: the previous one and its own first byte.
            const Entry& p = table[unsigned(previous)];
            table[next] = Entry{std::uint16_t(previous), std::uint16_t(p.length + 1), p.first, p.first};
        } else {
            return false;  // not in the table yet
        }
        const std::size_t length = table[code].length;
        if (length <= count - done) {
            writeString(table.get(), code, length, out + done + length - 1);
            done += length;
        } else {
            // Pixels past the image's last one are dropped.
            writeString(table.get(), code, length, spill + length - 1);
            std::memcpy(out + done, spill, count - done);
            done = count;
        }
        if (grows && ++next == (1u << codeSize) && codeSize < kMaxCodeSize) ++codeSize;
        previous = int(code);
    }
    return true;
}

}  // namespace imaging::gif
