#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <libdeflate.h>

#include "imaging/deflate.h"

using namespace imaging;

namespace {

// Text-like bytes that repeat at long distances, so a piece that referred back past its own
// start would inflate to the wrong bytes.
Bytes repetitive(std::size_t size)
{
    Bytes data(size);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < size; ++i) {
        if (i >= 3000 && i % 5000 < 4000) {
            data[i] = data[i - 3000];
        } else {
            state = state * 1664525u + 1013904223u;
            data[i] = std::uint8_t('a' + (state >> 24) % 26);
        }
    }
    return data;
}

}  // namespace

TEST(DeflateAdler, JoinedChecksumEqualsTheChecksumOfBothParts)
{
    const Bytes data = repetitive(300000);
    // Split points at the edges: empty parts, one byte, around the modulus, most of the data.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{65520}, std::size_t{65521},
                              std::size_t{65522}, std::size_t{131043}, data.size() - 1, data.size()}) {
        SCOPED_TRACE(split);
        const ByteView a(data.data(), split), b(data.data() + split, data.size() - split);
        const std::uint32_t joined = deflate::adler32Join(deflate::adler32(1, a), deflate::adler32(1, b), b.size());
        EXPECT_EQ(joined, deflate::adler32(1, ByteView(data.data(), data.size())));
    }
    // All 0xff bytes drive both sums to their largest values before the modulus.
    const Bytes ones(200000, 0xff);
    const ByteView half(ones.data(), ones.size() / 2);
    EXPECT_EQ(deflate::adler32Join(deflate::adler32(1, half), deflate::adler32(1, half), half.size()),
              deflate::adler32(1, ByteView(ones.data(), ones.size())));
}

TEST(DeflatePieces, PiecesLaidEndToEndInflateToTheWholeInput)
{
    const Bytes data = repetitive(1 << 20);
    struct Case {
        const char* name;
        std::size_t pieceSize;
    };
    for (const Case c : {Case{"one piece", data.size()}, Case{"pieces of 100000", 100000}, Case{"pieces of 4096", 4096}}) {
        SCOPED_TRACE(c.name);
        deflate::Compressor compressor;
        Bytes stream, piece;
        for (std::size_t at = 0; at < data.size(); at += c.pieceSize) {
            const std::size_t size = std::min(c.pieceSize, data.size() - at);
            ASSERT_TRUE(compressor.piece(ByteView(data.data() + at, size), at + size == data.size(), piece));
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        EXPECT_LT(stream.size(), data.size() / 2);
        Bytes back(data.size());
        std::size_t inflated = 0;
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        const auto result = libdeflate_deflate_decompress(d, stream.data(), stream.size(), back.data(), back.size(), &inflated);
        libdeflate_free_decompressor(d);
        ASSERT_EQ(result, LIBDEFLATE_SUCCESS);
        ASSERT_EQ(inflated, data.size());
        EXPECT_EQ(back, data);
    }
}

TEST(DeflateZlib, StreamInflatesAndChecksOutForCompressibleAndRandomInput)
{
    Bytes noise(70000);
    std::uint32_t state = 99;
    for (auto& byte : noise) byte = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    for (const Bytes& data : {repetitive(200000), noise, Bytes{}}) {
        deflate::Compressor compressor;
        Bytes stream;
        ASSERT_TRUE(compressor.zlibStream(ByteView(data.data(), data.size()), stream));
        Bytes back(data.size());
        std::size_t inflated = 0;
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        const auto result = libdeflate_zlib_decompress(d, stream.data(), stream.size(), back.data(), back.size(), &inflated);
        libdeflate_free_decompressor(d);
        ASSERT_EQ(result, LIBDEFLATE_SUCCESS);  // the zlib trailer's Adler-32 is checked too
        EXPECT_EQ(back, data);
    }
}
