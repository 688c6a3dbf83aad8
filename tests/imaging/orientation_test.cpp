// Turning frames upright from an EXIF/TIFF orientation, and reading that value from a TIFF block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/orientation.h"

using namespace imaging;

namespace {

// Pixels run from 1 byte to 8 bytes here, so a turn that moves the wrong number of bytes for some
// size is caught.
constexpr PixelFormat kAllFormats[] = {PixelFormat::Gray8,   PixelFormat::Gray16, PixelFormat::GrayA8,
                                       PixelFormat::GrayA16, PixelFormat::Rgb8,   PixelFormat::Rgba8,
                                       PixelFormat::Rgb16,   PixelFormat::Rgba16, PixelFormat::Indexed8};

// Every byte of pixel `id` is distinct from every byte of every other pixel.
std::uint8_t sampleByte(int id, std::size_t k) { return std::uint8_t(id * 16 + k + 1); }

// A 3 × 2 frame with pixels a b c / d e f (ids 0 to 5).
Bitmap makeAbcDef(PixelFormat format)
{
    Bitmap b = Bitmap::create(3, 2, format).value();
    const std::size_t n = bytesPerPixel(format);
    // Ids count row by row. Pixel e is id 4 at (1, 1), and its third byte is 4 * 16 + 2 + 1 = 67.
    // The bytes run from 1 to 88, never 0, so a pixel left unwritten in zeroed memory shows up.
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            for (std::size_t k = 0; k < n; ++k) b.row(y)[x * n + k] = sampleByte(int(y * 3 + x), k);
    // The tests compare index bytes and not looked-up colours, so the palette only has to be
    // carried along with the frame.
    if (format == PixelFormat::Indexed8) b.palette = {Rgba{1, 2, 3, 255}, Rgba{4, 5, 6, 128}};
    return b;
}

struct TurnRow {
    int orientation;
    // Orientations 5 to 8 swap the sides, 3 × 2 becoming 2 × 3.
    std::uint32_t width, height;
    const char* rows;  // the upright pixels row by row, as the letters of makeAbcDef
};

// Worked out by hand from how EXIF describes where row 0 and column 0 of the stored image go.
constexpr TurnRow kTurns[] = {
    {2, 3, 2,
     "cba"
     "fed"},
    {3, 3, 2,
     "fed"
     "cba"},
    {4, 3, 2,
     "def"
     "abc"},
    {5, 2, 3,
     "ad"
     "be"
     "cf"},
    {6, 2, 3,
     "da"
     "eb"
     "fc"},
    {7, 2, 3,
     "fc"
     "eb"
     "da"},
    {8, 2, 3,
     "cf"
     "be"
     "ad"},
};

TEST(OrientationApply, TurnsEveryPixelFormatAsViewersShowIt)
{
    for (const TurnRow& t : kTurns) {
        for (PixelFormat format : kAllFormats) {
            SCOPED_TRACE("orientation " + std::to_string(t.orientation) + " " + toString(format));
            auto turned = applyOrientation(makeAbcDef(format), t.orientation);
            ASSERT_TRUE(turned.ok()) << turned.status().message;
            const Bitmap& b = turned.value();
            ASSERT_EQ(b.width(), t.width);
            ASSERT_EQ(b.height(), t.height);
            ASSERT_EQ(b.format(), format);
            const std::size_t n = bytesPerPixel(format);
            for (std::uint32_t y = 0; y < b.height(); ++y)
                for (std::uint32_t x = 0; x < b.width(); ++x) {
                    // For orientation 6 the string is daebfc; at x = 1, y = 0 this takes the
                    // letter at index 1, an a, so the stored top left pixel has to be at the top
                    // right.
                    const int id = t.rows[y * b.width() + x] - 'a';
                    for (std::size_t k = 0; k < n; ++k)
                        ASSERT_EQ(b.row(y)[x * n + k], sampleByte(id, k)) << "at " << x << "," << y;
                }
            if (format == PixelFormat::Indexed8) {
                ASSERT_EQ(b.palette.size(), 2u);
                EXPECT_EQ(b.palette[1], (Rgba{4, 5, 6, 128}));
            }
        }
    }
}

TEST(OrientationApply, UprightOrUnknownValuesGiveTheSameFrameBack)
{
    // 1 is upright already; the others lie outside 1 to 8 and are treated as upright, without an
    // error.
    for (int orientation : {1, 0, 9, -1, 255}) {
        SCOPED_TRACE(orientation);
        Bitmap b = makeAbcDef(PixelFormat::Rgb8);
        // Taken before the move. The same address afterwards shows that the pixel buffer was
        // handed through and not copied.
        const std::uint8_t* before = b.data();
        auto same = applyOrientation(std::move(b), orientation);
        ASSERT_TRUE(same.ok());
        EXPECT_EQ(same->data(), before);
        EXPECT_EQ(same->width(), 3u);
        EXPECT_EQ(same->height(), 2u);
    }
}

// A TIFF header and IFD0 holding `tags` (tag, type, count, value) in the given byte order.
struct Tag {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint16_t value;
};

std::vector<std::uint8_t> makeTiff(bool little, const std::vector<Tag>& tags, std::uint32_t ifdOffset = 8)
{
    std::vector<std::uint8_t> out;
    auto put16 = [&](std::uint16_t v) {
        if (little)
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else
            out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto put32 = [&](std::uint32_t v) {
        if (little) {
            put16(std::uint16_t(v));
            put16(std::uint16_t(v >> 16));
        } else {
            put16(std::uint16_t(v >> 16));
            put16(std::uint16_t(v));
        }
    };
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put16(42);
    // With the default of 8 the directory follows the header at once, and 20 adds 12 zero bytes
    // first. For an offset of 64 or more no padding is written, so 0xFFFFFFF0 does not try to fill
    // memory; the directory then sits at 8 while the header points past the end.
    put32(ifdOffset);
    while (out.size() < ifdOffset && ifdOffset < 64) out.push_back(0);
    put16(std::uint16_t(tags.size()));
    for (const Tag& t : tags) {
        put16(t.tag);
        put16(t.type);
        put32(t.count);
        put16(t.value);
        // TIFF puts a SHORT in the first two bytes of the four-byte field in both byte orders, so
        // the zeros come after it even in a big-endian block.
        put16(0);
    }
    put32(0);  // no next IFD
    return out;
}

// The same as BigTIFF: 8-byte offsets and counts, 20-byte entries.
std::vector<std::uint8_t> makeBigTiff(bool little, const std::vector<Tag>& tags)
{
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint64_t v, int bytes) {
        // Little endian emits byte i, big endian byte bytes - 1 - i: 43 in two bytes becomes 2B 00
        // or 00 2B.
        for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> 8 * (little ? i : bytes - 1 - i)));
    };
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put(43, 2);
    put(8, 2);  // the size of an offset
    put(0, 2);
    // The header is 2 + 2 + 2 + 2 + 8 = 16 bytes, so the directory starts right after it.
    put(16, 8);
    put(tags.size(), 8);
    for (const Tag& t : tags) {
        put(t.tag, 2);
        put(t.type, 2);
        put(t.count, 8);
        put(t.value, 2);
        put(0, 6);
    }
    put(0, 8);  // no next IFD
    return out;
}

// An entry to put ahead of the orientation, so that the reader has to step over it rather than
// take the first one.
constexpr Tag kMake{0x010F, 2, 4, 0x4142};
constexpr std::uint16_t kOrientation = 0x0112, kShort = 3, kLong = 4;

struct TiffRow {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int expected;
};

TEST(OrientationTiff, ReadsIfd0OrFallsBackToUpright)
{
    std::vector<TiffRow> rows;
    for (bool little : {true, false})
        for (int v = 1; v <= 8; ++v)
            rows.push_back({little ? "little endian" : "big endian",
                            makeTiff(little, {kMake, {kOrientation, kShort, 1, std::uint16_t(v)}}), v});
    rows.push_back({"ifd after a gap", makeTiff(true, {{kOrientation, kShort, 1, 6}}, 20), 6});
    rows.push_back({"no orientation tag", makeTiff(false, {kMake}), 1});
    rows.push_back({"value zero", makeTiff(true, {{kOrientation, kShort, 1, 0}}), 1});
    rows.push_back({"value nine", makeTiff(false, {{kOrientation, kShort, 1, 9}}), 1});
    // The orientation counts only as a single SHORT, so 6 stored as a LONG, or as one of two
    // values, is ignored.
    rows.push_back({"stored as LONG", makeTiff(true, {{kOrientation, kLong, 1, 6}}), 1});
    rows.push_back({"two values", makeTiff(true, {{kOrientation, kShort, 2, 6}}), 1});
    rows.push_back({"ifd offset past the end", makeTiff(true, {{kOrientation, kShort, 1, 6}}, 0xFFFFFFF0u), 1});
    rows.push_back({"ifd offset inside the header", makeTiff(true, {{kOrientation, kShort, 1, 6}}, 2), 1});
    for (bool little : {true, false})
        rows.push_back({little ? "BigTIFF, little endian" : "BigTIFF, big endian",
                        makeBigTiff(little, {kMake, {kOrientation, kShort, 1, 7}}), 7});
    auto badMagic = makeTiff(true, {{kOrientation, kShort, 1, 6}});
    badMagic[2] = 43;  // BigTIFF's mark on a classic directory
    rows.push_back({"bigtiff mark, classic directory", badMagic, 1});
    auto mixedOrder = makeTiff(true, {{kOrientation, kShort, 1, 6}});
    mixedOrder[1] = 'M';
    rows.push_back({"mixed byte order mark", mixedOrder, 1});
    auto overCount = makeTiff(true, {kMake, {kOrientation, kShort, 1, 6}});
    // Byte 8 is the low byte of the count, as the directory begins there; the second entry takes
    // bytes 22 to 33 of 38.
    overCount[8] = 0xFF;  // claims 255 entries; the second one still lies inside the block
    rows.push_back({"entry count larger than the block", overCount, 6});
    rows.push_back({"empty", {}, 1});

    for (const TiffRow& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(readTiffOrientation(r.bytes), r.expected);
    }
}

TEST(OrientationTiff, EveryTruncationOfABlockGivesUpright)
{
    for (bool little : {true, false}) {
        const auto full = makeTiff(little, {kMake, {kOrientation, kShort, 1, 8}});
        ASSERT_EQ(readTiffOrientation(full), 8);
        // The orientation entry ends 4 bytes before the block does (the next-IFD link).
        const std::size_t entryEnd = full.size() - 4;
        // The block has 8 + 2 + 2 * 12 + 4 = 38 bytes, so the cuts keep 0 to 33 bytes. The value
        // itself ends at byte 31, yet keeping 32 or 33 bytes still gives 1: an entry counts only
        // when all 12 of its bytes are there.
        for (std::size_t n = 0; n < entryEnd; ++n) {
            SCOPED_TRACE(n);
            const std::vector<std::uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(n));
            EXPECT_EQ(readTiffOrientation(cut), 1);
        }
        // Losing the link to the next directory must not matter, since the entries of IFD0 are
        // complete without it.
        EXPECT_EQ(readTiffOrientation(ByteView(full.data(), entryEnd)), 8);
    }
}

}  // namespace
