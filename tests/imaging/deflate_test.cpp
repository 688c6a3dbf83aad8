#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <libdeflate.h>

#include "imaging/support/deflate.h"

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
    for (const Case c :
         {Case{"one piece", data.size()}, Case{"pieces of 100000", 100000}, Case{"pieces of 4096", 4096}}) {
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
        const auto result =
            libdeflate_deflate_decompress(d, stream.data(), stream.size(), back.data(), back.size(), &inflated);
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
        const auto result =
            libdeflate_zlib_decompress(d, stream.data(), stream.size(), back.data(), back.size(), &inflated);
        libdeflate_free_decompressor(d);
        ASSERT_EQ(result, LIBDEFLATE_SUCCESS);  // the zlib trailer's Adler-32 is checked too
        EXPECT_EQ(back, data);
    }
}

TEST(DeflateInflate, StreamCutIntoPartsInflatesExactlyOrFails)
{
    const Bytes data = repetitive(150000);
    deflate::Compressor compressor;
    Bytes stream;
    ASSERT_TRUE(compressor.zlibStream(ByteView(data.data(), data.size()), stream));
    const ByteView whole(stream.data(), stream.size());

    // Parts of every size from one byte up, with empty parts among them.
    const auto cut = [](ByteView s, std::size_t piece) {
        std::vector<ByteView> parts;
        for (std::size_t at = 0; at < s.size(); at += piece) {
            parts.push_back(s.subspan(at, std::min(piece, s.size() - at)));
            parts.push_back(ByteView());
        }
        return parts;
    };
    Bytes badAdler = stream;
    badAdler.back() ^= 1;
    Bytes trailing = stream;
    trailing.push_back(0);
    Bytes manyTrailing = stream;
    manyTrailing.insert(manyTrailing.end(), 13, 0x5a);
    const Bytes extraPart = {0x42};

    struct Case {
        const char* name;
        std::vector<ByteView> parts;
        std::size_t size;
        bool ok;
    };
    std::vector<Case> cases = {
        {"one part", {whole}, data.size(), true},
        {"one-byte parts", cut(whole, 1), data.size(), true},
        {"parts of 8192", cut(whole, 8192), data.size(), true},
        {"asked for one byte less", {whole}, data.size() - 1, false},
        {"asked for one byte more", {whole}, data.size() + 1, false},
        {"last byte missing", {whole.first(whole.size() - 1)}, data.size(), false},
        {"checksum wrong", {ByteView(badAdler.data(), badAdler.size())}, data.size(), false},
        {"a byte after the stream", {ByteView(trailing.data(), trailing.size())}, data.size(), false},
        {"bytes after the stream", {ByteView(manyTrailing.data(), manyTrailing.size())}, data.size(), false},
        {"a part after the stream", {whole, ByteView(extraPart.data(), extraPart.size())}, data.size(), false},
        {"no parts", {}, data.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.size + 100, 0xee);
        EXPECT_EQ(deflate::inflateZlib(c.parts, out.data(), c.size), c.ok);
        if (c.ok) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        }
        // Never a byte past the room it was given.
        EXPECT_TRUE(
            std::all_of(out.begin() + std::ptrdiff_t(c.size), out.end(), [](std::uint8_t b) { return b == 0xee; }));
        // Through a window, the same verdict.
        EXPECT_EQ(deflate::inflateZlibInPieces(c.parts, c.size, [](std::size_t, ByteView) { return true; }), c.ok);
    }
}

// Through the window, a stream several windows long comes out whole and in order, and the
// verdict is inflateZlib's for damage anywhere in it.
TEST(DeflateInflate, InPiecesGivesTheBytesInOrderAndTheSameVerdict)
{
    const Bytes data = repetitive(1'000'000);
    deflate::Compressor compressor;
    Bytes stream;
    ASSERT_TRUE(compressor.zlibStream(ByteView(data.data(), data.size()), stream));
    const auto partsOf = [](const Bytes& s) {
        std::vector<ByteView> parts;
        for (std::size_t at = 0; at < s.size(); at += 8192)
            parts.push_back(ByteView(s).subspan(at, std::min<std::size_t>(8192, s.size() - at)));
        return parts;
    };

    Bytes back;
    std::size_t visits = 0;
    ASSERT_TRUE(deflate::inflateZlibInPieces(partsOf(stream), data.size(), [&](std::size_t offset, ByteView piece) {
        EXPECT_EQ(offset, back.size());
        back.insert(back.end(), piece.begin(), piece.end());
        ++visits;
        return true;
    }));
    EXPECT_EQ(back, data);
    EXPECT_GT(visits, 2u);
    // A visit that says no stops the inflate with false.
    EXPECT_FALSE(deflate::inflateZlibInPieces(partsOf(stream), data.size(),
                                              [](std::size_t offset, ByteView) { return offset == 0; }));

    Bytes out(data.size());
    for (std::size_t at = 2; at < stream.size(); at += stream.size() / 37) {
        SCOPED_TRACE(at);
        Bytes damaged = stream;
        damaged[at] ^= 0x10;
        const auto parts = partsOf(damaged);
        EXPECT_EQ(deflate::inflateZlibInPieces(parts, data.size(), [](std::size_t, ByteView) { return true; }),
                  deflate::inflateZlib(parts, out.data(), data.size()));
    }
}
