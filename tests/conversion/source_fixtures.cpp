#include "source_fixtures.h"

#include <array>
#include <stdexcept>

#include <gif_lib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "imaging/imaging.h"
#include "support/fixtures.h"

namespace fixtures {

using namespace imaging;

namespace {

constexpr std::array<Rgba, 12> kColours{{
    {255, 0, 0, 255},
    {0, 255, 0, 255},
    {0, 0, 255, 255},
    {255, 255, 0, 255},
    {0, 255, 255, 255},
    {255, 0, 255, 255},
    {128, 64, 32, 255},
    {10, 200, 90, 255},
    {250, 250, 250, 255},
    {5, 5, 5, 255},
    {70, 130, 180, 255},
    {200, 120, 220, 255},
}};

// Blocks of 16 × 16 match JPEG's colour blocks, so lossy targets stay close to the source.
std::uint8_t colourIndex(std::uint32_t x, std::uint32_t y)
{
    return std::uint8_t((x / 16 + (y / 16) * 3) % kColours.size());
}

Bytes must(Result<Bytes> r)
{
    if (!r) throw std::runtime_error(std::string("fixture encoding failed: ") + r.status().message);
    return std::move(r).value();
}

void put16(Bytes& b, unsigned v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, unsigned v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

Bytes icoWithPngEntry()
{
    const Bytes png = must(encode(Container::Png, sourceFrame()));
    Bytes ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 1);  // ICONDIR: one icon
    ico.push_back(48);
    ico.push_back(32);
    ico.push_back(0);
    ico.push_back(0);
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, unsigned(png.size()));
    put32(ico, 22);
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

Bytes losslessWebp()
{
    const Bitmap frame = sourceFrame();
    std::uint8_t* out = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGB(frame.data(), int(frame.width()), int(frame.height()), int(frame.stride()), &out);
    Bytes bytes(out, out + size);
    WebPFree(out);
    if (bytes.empty()) throw std::runtime_error("WebP fixture failed");
    return bytes;
}

int appendToBytes(GifFileType* gif, const GifByteType* data, int size)
{
    auto* bytes = static_cast<Bytes*>(gif->UserData);
    bytes->insert(bytes->end(), data, data + size);
    return size;
}

}  // namespace

Bitmap sourceFrame()
{
    auto made = Bitmap::create(48, 32, PixelFormat::Rgb8);
    Bitmap frame = std::move(made).value();
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        for (std::uint32_t x = 0; x < frame.width(); ++x) {
            const Rgba c = kColours[colourIndex(x, y)];
            std::uint8_t* p = frame.row(y) + 3 * x;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    return frame;
}

Bytes sourceFile(Container container)
{
    switch (container) {
    case Container::Ico: return icoWithPngEntry();
    case Container::Webp: return losslessWebp();
    default: return must(encode(container, sourceFrame()));
    }
}

Bytes twoFrameGif()
{
    Bytes bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, appendToBytes, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    GifColorType colours[16] = {};
    for (std::size_t i = 0; i < kColours.size(); ++i) colours[i] = {kColours[i].r, kColours[i].g, kColours[i].b};
    ColorMapObject* map = GifMakeMapObject(16, colours);
    bool ok = EGifPutScreenDesc(gif, 48, 32, 4, 0, map) == GIF_OK;
    for (int frame = 0; frame < 2 && ok; ++frame) {
        ok = EGifPutImageDesc(gif, 0, 0, 48, 32, false, nullptr) == GIF_OK;
        for (int y = 0; y < 32 && ok; ++y) {
            GifPixelType line[48];
            for (int x = 0; x < 48; ++x) line[x] = frame == 0 ? colourIndex(x, y) : 9;
            ok = EGifPutLine(gif, line, 48) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK || !ok) throw std::runtime_error("GIF fixture failed");
    return bytes;
}

Bytes twoPageTiff()
{
    testsupport::TempDir dir;
    const std::string path = (dir / "pages.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("TIFFOpen failed");
    const Bitmap first = sourceFrame();
    for (int page = 0; page < 2; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 48);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 32);
        for (std::uint32_t y = 0; y < 32; ++y) {
            std::uint8_t black[48 * 3] = {};
            const std::uint8_t* row = page == 0 ? first.row(y) : black;
            TIFFWriteScanline(tif, const_cast<std::uint8_t*>(row), y, 0);
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return testsupport::readFile(path);
}

Bytes jpegWithOrientation(int orientation)
{
    auto made = Bitmap::create(4, 2, PixelFormat::Rgb8);
    Bitmap frame = std::move(made).value();
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            std::uint8_t* p = frame.row(y) + 3 * x;
            p[0] = std::uint8_t(x * 60);
            p[1] = std::uint8_t(y * 200);
            p[2] = 90;
        }
    Bytes jpeg = must(encode(Container::Jpeg, frame));
    // A big-endian TIFF block with one IFD entry: Orientation, SHORT, 1 value.
    const Bytes tiff{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, std::uint8_t(orientation),
                     0,   0,   0, 0,  0, 0};
    Bytes app1{0xFF, 0xE1};
    const unsigned length = unsigned(2 + 6 + tiff.size());
    app1.push_back(std::uint8_t(length >> 8));
    app1.push_back(std::uint8_t(length));
    for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) app1.push_back(std::uint8_t(c));
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

}  // namespace fixtures
