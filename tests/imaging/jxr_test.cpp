/*
 * Checks the JPEG XR encoder and decoder against each other, against JxrDecApp where it is
 * installed, and against files made with jxrlib directly. Patterns go through jxr::encode to bytes
 * and through jxr::decode back to a bitmap, and maxDifference bounds the loss. The rejection tests
 * start from a good file, find directory entries by tag, overwrite a few bytes in a copy and check
 * the status code. The byte helpers do no bounds checks, so entries have to be looked up while the
 * directory is intact.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "imaging/formats/jxr.h"
#include "support/fixtures.h"

#include "imaging/formats/jxr_glue.h"  // last: jxrlib's macros upset standard headers included after it

namespace {

using namespace imaging;
using testsupport::maxDifference;
using testsupport::pixelAt;

// The top byte is widened before its shift, because a byte such as 0x80 shifted by 24 would not
// fit the signed int it promotes to. The caller must make sure at + 3 is inside b.
std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
void put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Byte position of the container's directory entry with this tag (which the test needs present).
std::size_t entryOf(const Bytes& b, std::uint16_t tag)
{
    // Bytes 4 to 7 hold the offset of the directory: a two-byte entry count, then entries of 12
    // bytes with the tag at 0, the type at 2, the element count at 4 and the value, or its offset,
    // at 8.
    const std::size_t ifd = le32(b, 4);
    const unsigned count = b[ifd] | b[ifd + 1] << 8;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if ((b[e] | b[e + 1] << 8) == tag) return e;
    }
    ADD_FAILURE() << "no tag " << tag;
    // ADD_FAILURE does not leave the function, so some position must still be returned; the first
    // entry's slot serves.
    return ifd + 2;
}

// A failed encode is reported here and gives empty Bytes. The default size makes 37 * 21 = 777
// pixels, which the limit in RejectsDamagedFiles counts on.
Bytes encoded(PixelFormat format, std::uint32_t w = 37, std::uint32_t h = 21)
{
    auto out = jxr::encode(testsupport::makePattern(w, h, format));
    EXPECT_TRUE(out.ok()) << out.status().message;
    return out.ok() ? std::move(out).value() : Bytes{};
}

// ---------------------------------------------------------------------------------------------
// Our encoder, our decoder: every layout the encoder takes comes back in that layout.

struct RoundTripCase {
    PixelFormat format;
    std::uint32_t width, height;
    unsigned tolerance;  // 8-bit units; quality 0.9 is lossy
};

class JxrRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JxrRoundTrip, KeepsSizeLayoutAndPixels)
{
    const RoundTripCase& c = GetParam();
    ASSERT_TRUE(jxr::acceptedFormats().contains(c.format));
    const Bitmap source = testsupport::makePattern(c.width, c.height, c.format);
    auto file = jxr::encode(source);
    ASSERT_TRUE(file.ok()) << file.status().message;
    auto decoded = jxr::decode(file.value(), {});
    ASSERT_TRUE(decoded.ok()) << decoded.status().message;
    const Bitmap& back = decoded->bitmap;
    EXPECT_EQ(back.format(), c.format);
    EXPECT_EQ(decoded->orientation, 1);
    ASSERT_EQ(back.width(), c.width);
    ASSERT_EQ(back.height(), c.height);
    EXPECT_LE(maxDifference(source, back), c.tolerance);
    // The alpha plane gets the finest quantiser, but overlap filtering still moves it a little.
    if (hasAlphaChannel(c.format)) {
        // pixelAt gives 16-bit channels, where one 8-bit step is 257 (255 * 257 = 65535). The
        // bound of 4 * 257 = 1028 thus allows alpha four 8-bit steps, against 12 for the pixel as
        // a whole.
        int worst = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x)
                worst = std::max(worst, std::abs(int(pixelAt(back, x, y).a) - int(pixelAt(source, x, y).a)));
        EXPECT_LE(worst, 4 * 257);
    }
}

// Neither 37 nor 21 is a multiple of the 16-pixel macroblock, so the last blocks are partly
// filled. The other sizes are one pixel thin in at least one direction.
INSTANTIATE_TEST_SUITE_P(
    AcceptedLayouts, JxrRoundTrip,
    ::testing::Values(RoundTripCase{PixelFormat::Gray8, 37, 21, 6}, RoundTripCase{PixelFormat::Gray16, 37, 21, 6},
                      RoundTripCase{PixelFormat::Rgb8, 37, 21, 12}, RoundTripCase{PixelFormat::Rgba8, 37, 21, 12},
                      RoundTripCase{PixelFormat::Rgb16, 37, 21, 12}, RoundTripCase{PixelFormat::Rgba16, 37, 21, 12},
                      RoundTripCase{PixelFormat::Rgb8, 1, 1, 12}, RoundTripCase{PixelFormat::Rgba8, 1, 40, 12},
                      RoundTripCase{PixelFormat::Gray8, 70, 1, 6}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        // GoogleTest takes only letters, digits and underscores here and needs unique names, so
        // the size is appended to tell Rgb8 at 37 × 21 from Rgb8 at 1 × 1.
        std::string name = toString(info.param.format);
        std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
        return name + "_" + std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

TEST(JxrEncode, RefusesLayoutsItDoesNotTake)
{
    for (PixelFormat f : {PixelFormat::Indexed8, PixelFormat::GrayA8, PixelFormat::GrayA16}) {
        SCOPED_TRACE(toString(f));
        EXPECT_FALSE(jxr::acceptedFormats().contains(f));
        auto out = jxr::encode(testsupport::makePattern(8, 8, f));
        EXPECT_EQ(out.code(), StatusCode::EncodeFailed);
    }
}

// ---------------------------------------------------------------------------------------------
// The reference decoder reads what we write, and sees the same pixels we do.

Bitmap readBmp(const Bytes& m)
{
    // A 14-byte file header and a 40-byte info header make 54 bytes, which the reads below need.
    // Each failure gives an empty bitmap, which the caller tests for.
    if (m.size() < 54 || m[0] != 'B' || m[1] != 'M') return {};
    const std::uint32_t offset = le32(m, 10), w = le32(m, 18), h = le32(m, 22), bits = m[28] | m[29] << 8;
    if (bits != 24 && bits != 32) return {};
    // Rows are padded to a multiple of four bytes: 45 pixels at 24 bits take 135 bytes and are
    // stored in 136.
    const std::size_t rowBytes = (std::size_t(w) * bits / 8 + 3) & ~std::size_t(3);
    if (m.size() < offset + rowBytes * h) return {};
    auto made = Bitmap::create(w, h, bits == 32 ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
    if (!made) return {};
    Bitmap b = std::move(made).value();
    const int n = bits / 8;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &m[offset + (h - 1 - y) * rowBytes + x * n];  // bottom-up, BGR(A)
            std::uint8_t* q = b.row(y) + x * n;
            q[0] = p[2], q[1] = p[1], q[2] = p[0];
            if (n == 4) q[3] = p[3];
        }
    return b;
}

TEST(JxrReferenceDecoder, ReadsOurFiles)
{
    if (std::system("command -v JxrDecApp > /dev/null 2>&1") != 0) GTEST_SKIP() << "JxrDecApp not installed";
    testsupport::TempDir dir;
    for (PixelFormat f : {PixelFormat::Rgb8, PixelFormat::Rgba8}) {
        SCOPED_TRACE(toString(f));
        const Bitmap source = testsupport::makePattern(45, 19, f);
        auto file = jxr::encode(source);
        ASSERT_TRUE(file.ok());
        testsupport::writeFile(dir / "in.jxr", file.value());
        const std::string command =
            "JxrDecApp -i '" + (dir / "in.jxr").string() + "' -o '" + (dir / "out.bmp").string() + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bitmap reference = readBmp(testsupport::readFile(dir / "out.bmp"));
        ASSERT_FALSE(reference.empty());
        auto ours = jxr::decode(file.value(), {});
        ASSERT_TRUE(ours.ok());
        // Both decoders read the same codestream, so their pixels must be identical; the loss from
        // encoding shows only in the comparison with source.
        EXPECT_EQ(maxDifference(reference, ours->bitmap), 0u);
        EXPECT_LE(maxDifference(reference, source), 12u);
    }
}

// ---------------------------------------------------------------------------------------------
// Files in layouts our encoder never writes, made losslessly with jxrlib itself.

Bytes encodeWithJxrlib(const PKPixelFormatGUID& guid, bool gray, std::uint32_t w, std::uint32_t h,
                       std::vector<std::uint8_t> pixels, std::uint32_t stride, const Bytes& icc = {})
{
    testsupport::TempDir dir;
    const std::string path = (dir / "made.jxr").string();
    WMPStream* stream = nullptr;
    if (Failed(CreateWS_File(&stream, path.c_str(), "wb"))) return {};
    PKImageEncode* encoder = nullptr;
    // Until an encoder has been given the stream nothing else will close it, so this exit does it
    // here.
    if (Failed(PKImageEncode_Create_WMP(&encoder))) {
        stream->Close(&stream);
        return {};
    }
    CWMIStrCodecParam params{};
    // Full-resolution chroma is needed for a lossless file, since YUV_420 or YUV_422 would share
    // colour between neighbouring pixels.
    params.cfColorFormat = gray ? Y_ONLY : YUV_444;
    params.bdBitDepth = BD_LONG;
    params.bfBitstreamFormat = SPATIAL;
    params.olOverlap = OL_NONE;
    params.uiDefaultQPIndex = 1;  // lossless
    // The chain stops at the first failing call. Format, size and profile have to be set before
    // WritePixels, which writes the header from them along with the pixels.
    bool ok = !Failed(encoder->Initialize(encoder, stream, &params, sizeof params)) &&
              !Failed(encoder->SetPixelFormat(encoder, guid)) && !Failed(encoder->SetSize(encoder, I32(w), I32(h))) &&
              (icc.empty() || !Failed(encoder->SetColorContext(encoder, icc.data(), U32(icc.size())))) &&
              !Failed(encoder->WritePixels(encoder, h, pixels.data(), stride));
    // Released on failure too, and before readFile, which could otherwise miss bytes still held in
    // the stream's buffer.
    encoder->Release(&encoder);  // closes the file
    return ok ? testsupport::readFile(path) : Bytes{};
}

// One source layout and what it should decode to. The make function both fills in the source and
// states the expected colour, so the two cannot drift apart.
struct ConvertCase {
    const char* name;
    const PKPixelFormatGUID* guid;
    bool gray;
    std::uint32_t bitsPerPixel;
    // Writes pixel (x, y) at p (bit-packed layouts write whole rows at x == 0) and returns its
    // expected RGB.
    std::function<Rgba(std::uint8_t* row, std::uint32_t x, std::uint32_t y)> make;
    PixelFormat expected;
    unsigned tolerance;
};

// The container's ICC profile travels with the frame, as stored; the colour module judges it.
TEST(JxrDecode, HandsOverItsColourProfile)
{
    // These 700 bytes are a counting pattern and no valid profile, so the test passes only if
    // decode hands them on without judging them.
    Bytes icc(700);
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = std::uint8_t(i * 13 + 5);
    const Bytes file =
        encodeWithJxrlib(GUID_PKPixelFormat24bppBGR, false, 16, 16, std::vector<std::uint8_t>(16 * 48, 90), 48, icc);
    ASSERT_FALSE(file.empty());
    auto frame = jxr::decode(file, {});
    ASSERT_TRUE(frame.ok()) << frame.status().message;
    EXPECT_EQ(frame->colour.icc, icc);
}

TEST(JxrDecode, BringsOtherLayoutsToOurs)
{
    // Both have constant initialisers, which is why the BlackWhite lambda can use w without
    // capturing it. A width of 23 leaves the last byte of a one-bit row partly filled.
    const std::uint32_t w = 23, h = 9;
    const ConvertCase cases[] = {
        {"24bppBGR", &GUID_PKPixelFormat24bppBGR, false, 24,
         [](std::uint8_t* r, std::uint32_t x, std::uint32_t y) {
             const Rgba c{std::uint8_t(x * 11), std::uint8_t(y * 27), std::uint8_t(200 - x)};
             r[x * 3] = c.b, r[x * 3 + 1] = c.g, r[x * 3 + 2] = c.r;
             return c;
         },
         PixelFormat::Rgb8, 0},
        {"32bppBGR", &GUID_PKPixelFormat32bppBGR, false, 32,
         [](std::uint8_t* r, std::uint32_t x, std::uint32_t y) {
             const Rgba c{std::uint8_t(x * 9 + y), std::uint8_t(255 - y * 20), std::uint8_t(x * y)};
             r[x * 4] = c.b, r[x * 4 + 1] = c.g, r[x * 4 + 2] = c.r, r[x * 4 + 3] = 0;
             return c;
         },
         PixelFormat::Rgb8, 0},
        {"16bppRGB565", &GUID_PKPixelFormat16bppRGB565, false, 16,
         [](std::uint8_t* r, std::uint32_t x, std::uint32_t y) {
             const unsigned R = x % 32, G = (y * 7) % 64, B = (x + y) % 32;
             // Red takes the top five bits, green six and blue five, stored low byte first. At x =
             // 1, y = 1 the parts are 1, 7 and 2, so v is 2048 + 224 + 2 = 2274, stored as E2 08.
             const unsigned v = R << 11 | G << 5 | B;
             r[x * 2] = std::uint8_t(v), r[x * 2 + 1] = std::uint8_t(v >> 8);
             // Five bits can be widened in different ways: 31 becomes 255 here but 248 by a plain
             // shift. The tolerance of 8 leaves room for that.
             return Rgba{std::uint8_t(R * 255 / 31), std::uint8_t(G * 255 / 63), std::uint8_t(B * 255 / 31)};
         },
         PixelFormat::Rgb8, 8},
        {"BlackWhite", &GUID_PKPixelFormatBlackWhite, true, 1,
         [](std::uint8_t* r, std::uint32_t x, std::uint32_t y) {
             const bool on = (x + 2 * y) % 3 == 0;
             // The pixels below are only OR-ed in, so the row is cleared once, at its first pixel.
             if (x == 0) std::memset(r, 0, (w + 7) / 8);
             // Pixels fill each byte from its highest bit down: x = 9 sets bit 0x40 of byte 1.
             if (on) r[x / 8] |= std::uint8_t(0x80 >> (x % 8));
             const std::uint8_t v = on ? 255 : 0;
             return Rgba{v, v, v};
         },
         PixelFormat::Gray8, 0},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t stride = (w * c.bitsPerPixel + 7) / 8;
        std::vector<std::uint8_t> pixels(std::size_t(stride) * h);
        std::vector<Rgba> expected;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) expected.push_back(c.make(pixels.data() + y * stride, x, y));
        const Bytes file = encodeWithJxrlib(*c.guid, c.gray, w, h, pixels, stride);
        ASSERT_FALSE(file.empty());
        auto decoded = jxr::decode(file, {});
        ASSERT_TRUE(decoded.ok()) << decoded.status().message;
        ASSERT_EQ(decoded->bitmap.format(), c.expected);
        ASSERT_EQ(decoded->bitmap.width(), w);
        ASSERT_EQ(decoded->bitmap.height(), h);
        unsigned worst = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto p = pixelAt(decoded->bitmap, x, y);
                const Rgba& e = expected[y * w + x];
                // Dividing by 257 brings a 16-bit channel back to 8 bits exactly: 200 widens to
                // 51400, and 51400 / 257 = 200.
                for (int d : {p.r / 257 - e.r, p.g / 257 - e.g, p.b / 257 - e.b})
                    worst = std::max(worst, unsigned(std::abs(d)));
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged, hostile or foreign input gives a status, never a crash.

struct BadCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    StatusCode expected;
    DecodeLimits limits = {};
};

TEST(JxrDecode, RejectsDamagedFiles)
{
    const Bytes good = encoded(PixelFormat::Rgba8);
    ASSERT_TRUE(jxr::decode(good, {}).ok());
    const std::size_t ifd = le32(good, 4);
    const std::size_t image = le32(good, entryOf(good, WMP_tagImageOffset) + 8);
    const std::size_t alpha = le32(good, entryOf(good, WMP_tagAlphaOffset) + 8);
    auto truncate = [](std::size_t n) { return [n](Bytes& b) { b.resize(n); }; };
    auto setValue = [](std::uint16_t tag, std::uint32_t v) {
        return [tag, v](Bytes& b) { put32(b, entryOf(b, tag) + 8, v); };
    };
    DecodeLimits small;
    small.maxPixels = 500;  // the image has 777

    // The expected codes follow one split. Unsupported means the signature, version or pixel
    // format is not one the decoder knows. Corrupt means the file was recognised but something in
    // it does not add up. TooLarge means the size goes over the limits, default or the caller's.
    const BadCase cases[] = {
        {"empty", truncate(0), StatusCode::Unsupported},
        {"not JPEG XR", [](Bytes& b) { std::memcpy(b.data(), "\x89PNG\r\n\x1a\n", 8); }, StatusCode::Unsupported},
        {"unknown container version", [](Bytes& b) { b[3] = 7; }, StatusCode::Unsupported},
        {"header only", truncate(8), StatusCode::Corrupt},
        {"inside the directory", truncate(ifd + 2 + 12 * 4), StatusCode::Corrupt},
        {"inside the image data", truncate(image + 40), StatusCode::Corrupt},
        {"last byte missing", truncate(good.size() - 1), StatusCode::Corrupt},
        {"directory offset past the end", [](Bytes& b) { put32(b, 4, std::uint32_t(b.size() + 10)); },
         StatusCode::Corrupt},
        {"directory offset zero", [](Bytes& b) { put32(b, 4, 0); }, StatusCode::Corrupt},
        {"directory without entries", [ifd](Bytes& b) { put16(b, ifd, 0); }, StatusCode::Corrupt},
        {"entry count past the end", [ifd](Bytes& b) { put16(b, ifd, 0xFFFE); }, StatusCode::Corrupt},
        {"zero width", setValue(WMP_tagImageWidth, 0), StatusCode::Corrupt},
        {"huge size",
         [](Bytes& b) {
             // In 32 bits the two sides would multiply to 1, since (2^31 - 1)^2 leaves 1 modulo
             // 2^32, so a check on a wrapped product would let this through.
             put32(b, entryOf(b, WMP_tagImageWidth) + 8, 0x7FFFFFFF);
             put32(b, entryOf(b, WMP_tagImageHeight) + 8, 0x7FFFFFFF);
         },
         StatusCode::TooLarge},
        {"over the caller's limits", [](Bytes&) {}, StatusCode::TooLarge, small},
        {"container understates the size",
         [](Bytes& b) {
             // The container now claims 4 pixels, well under the limit of 500, while the
             // codestream's own header still says 37 × 21. TooLarge therefore shows that the limit
             // also holds for the size in the codestream.
             put32(b, entryOf(b, WMP_tagImageWidth) + 8, 2);
             put32(b, entryOf(b, WMP_tagImageHeight) + 8, 2);
         },
         StatusCode::TooLarge, small},
        {"image offset past the end", setValue(WMP_tagImageOffset, 0xFFFFFF00), StatusCode::Corrupt},
        {"image byte count past the end", setValue(WMP_tagImageByteCount, 0x7FFFFFFF), StatusCode::Corrupt},
        {"image data without its signature", [image](Bytes& b) { b[image] = 'X'; }, StatusCode::Corrupt},
        // jxrlib asserts on this one rather than failing.
        {"codestream names another colour format", [image](Bytes& b) { b[image + 11] ^= 0x30; }, StatusCode::Corrupt},
        {"alpha plane without its signature", [alpha](Bytes& b) { b[alpha + 1] = 'X'; }, StatusCode::Corrupt},
        {"unknown pixel format", [](Bytes& b) { b[le32(b, entryOf(b, WMP_tagPixelFormat) + 8) + 15] = 0xEE; },
         StatusCode::Unsupported},
        {"orientation out of range", setValue(WMP_tagTransformation, 9), StatusCode::Corrupt},
        // Hostile metadata that would make jxrlib recurse for ever or stop on an assertion.
        {"metadata directory that contains itself",
         [ifd](Bytes& b) {
             // The resolution entry gives up its slot to the hostile one, so the entry count and
             // the rest of the directory stay as they were.
             const std::size_t e = entryOf(b, WMP_tagWidthResolution);
             put16(b, e, WMP_tagEXIFMetadata);
             put16(b, e + 2, WMP_typLONG);
             put32(b, e + 8, std::uint32_t(ifd));
         },
         StatusCode::Corrupt},
        {"caption without its terminator",
         [image](Bytes& b) {
             const std::size_t e = entryOf(b, WMP_tagWidthResolution);
             put16(b, e, WMP_tagCaption);
             put16(b, e + 2, WMP_typBYTE);
             // Eight bytes do not fit in the four-byte value field, so the field is read as an
             // offset, here to the start of the image data instead of caption text.
             put32(b, e + 4, 8);
             put32(b, e + 8, std::uint32_t(image));
         },
         StatusCode::Corrupt},
        {"text metadata of the wrong type",
         [](Bytes& b) {
             const std::size_t e = entryOf(b, WMP_tagWidthResolution);
             put16(b, e, WMP_tagSoftware);
             put16(b, e + 2, WMP_typLONG);
         },
         StatusCode::Corrupt},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        auto out = jxr::decode(b, c.limits);
        EXPECT_EQ(out.code(), c.expected) << out.status().message;
    }
}

TEST(JxrDecode, DamageInsideTheCodestreamFailsCleanly)
{
    // The container stays consistent; only jxrlib can notice these cuts in the headers.
    const Bytes good = encoded(PixelFormat::Rgb8, 64, 48);
    const std::size_t countEntry = entryOf(good, WMP_tagImageByteCount);
    const std::size_t image = le32(good, entryOf(good, WMP_tagImageOffset) + 8);
    // (jxrlib takes a codestream cut short after its headers as complete, so cuts go no further.)
    for (std::size_t keep : {8, 16, 40}) {
        SCOPED_TRACE(keep);
        // Keeps everything up to the image data and the first keep bytes of it. The directory has
        // to lie ahead of that data, or the next write would land outside b.
        Bytes b(good.begin(), good.begin() + std::ptrdiff_t(image + keep));
        // Matches the byte count to what is left, so that the container check passes and the
        // codestream parser meets the cut.
        put32(b, countEntry + 8, std::uint32_t(keep));
        auto out = jxr::decode(b, {});
        EXPECT_FALSE(out.ok());
        EXPECT_EQ(out.code(), StatusCode::Corrupt) << out.status().message;
    }
}

TEST(JxrDecode, RandomDamageInTheCodestreamNeverEndsTheProgram)
{
    // About one in eight of these makes jxrlib read out of bounds; decoded in-process, some
    // would crash this test. Each must end as a picture or as Corrupt.
    const Bytes good = encoded(PixelFormat::Rgb8, 64, 48);
    const std::size_t image = le32(good, entryOf(good, WMP_tagImageOffset) + 8);
    // The standard fixes the output of mt19937 for a given seed, so each run damages the same
    // bytes.
    std::mt19937 random(1234);
    int failed = 0;
    for (int variant = 0; variant < 120; ++variant) {
        Bytes b = good;
        // Each hit leaves the first 24 bytes of the codestream alone and XORs a later byte with 1
        // to 255, never 0, so a single hit always changes its byte.
        for (int hits = 0; hits < 4; ++hits)
            b[image + 24 + random() % (b.size() - image - 24)] ^= std::uint8_t(1 + random() % 255);
        auto out = jxr::decode(b, {});
        if (!out.ok()) {
            ++failed;
            EXPECT_EQ(out.code(), StatusCode::Corrupt) << variant << ": " << out.status().message;
        }
    }
    // Only recorded in the test report: how many variants fail is not checked, as a damaged
    // picture may still decode.
    RecordProperty("failed", failed);
}

}  // namespace
