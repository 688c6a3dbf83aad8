// Writes the fuzz targets' seed corpus from our own encoders and hand-built variants:
//   make_fuzz_seeds <tests/fuzz/corpus>
// Run by hand after changing an encoder or adding a variant; the output is committed. Every
// seed is small (a few KiB at most) so the fuzzers spend their time mutating, not reading.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "imaging/imaging.h"
#include "support/fixtures.h"
#include "support/jpeg_writer.h"
#include "support/codec_files.h"
#include "support/raster_files.h"

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

namespace fs = std::filesystem;
using imaging::Bitmap;
using imaging::Bytes;
using imaging::Container;
using imaging::PixelFormat;

namespace {

fs::path root;
std::size_t written = 0, largest = 0;

void save(const std::string& target, const std::string& name, const Bytes& bytes)
{
    if (bytes.empty()) {
        std::fprintf(stderr, "empty seed %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
    fs::create_directories(root / target);
    std::ofstream(root / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A seed our decoders refuse starts the fuzzer at an error path; say so.
    if (target.rfind("decode_", 0) == 0) {
        if (auto decoded = imaging::decode(bytes); !decoded)
            std::fprintf(stderr, "note: %s/%s does not decode: %s\n", target.c_str(), name.c_str(),
                         decoded.status().message.c_str());
    }
    ++written;
    largest = std::max(largest, bytes.size());
}

Bytes encodeOrDie(Container c, const Bitmap& frame)
{
    auto out = imaging::encode(c, frame);
    if (!out) {
        std::fprintf(stderr, "cannot encode %s: %s\n", imaging::toString(c), out.status().message.c_str());
        std::exit(1);
    }
    return std::move(out).value();
}

void put16(Bytes& b, std::uint32_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

struct Layout {
    const char* name;
    PixelFormat format;
    unsigned paletteSize;
};
const Layout kLayouts[] = {
    {"gray8", PixelFormat::Gray8, 0},       {"gray16", PixelFormat::Gray16, 0}, {"graya8", PixelFormat::GrayA8, 0},
    {"rgb8", PixelFormat::Rgb8, 0},         {"rgba8", PixelFormat::Rgba8, 0},   {"rgb16", PixelFormat::Rgb16, 0},
    {"rgba16", PixelFormat::Rgba16, 0},     {"pal2", PixelFormat::Indexed8, 2}, {"pal16", PixelFormat::Indexed8, 16},
    {"pal256", PixelFormat::Indexed8, 256},
};
struct Size {
    std::uint32_t w, h;
};
const Size kSizes[] = {{1, 1}, {7, 3}, {17, 9}};

std::string sizeName(Size s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

// Every layout at every size through one of our encoders (the registry converts layouts the
// encoder does not take, which gives the variants the encoder itself makes).
void fromEncoder(const std::string& target, Container c, const char* ext)
{
    for (const Layout& l : kLayouts)
        for (Size s : kSizes) {
            const Bytes b =
                encodeOrDie(c, testsupport::makePattern(s.w, s.h, l.format, l.paletteSize ? l.paletteSize : 16));
            if (b.size() <= 4096) save(target, std::string(l.name) + "_" + sizeName(s) + ext, b);
        }
}

// ---- BMP by hand: the header variants and compressions our encoder never writes.

// A BMP with a 40-byte or larger info header; pixels and palette as given.
Bytes bmpFile(std::uint32_t headerSize, std::int32_t w, std::int32_t h, int bits, int compression,
              const std::vector<std::uint32_t>& palette, const Bytes& pixels,
              const std::vector<std::uint32_t>& masks = {})
{
    Bytes b{'B', 'M'};
    const std::uint32_t offset =
        14 + headerSize + std::uint32_t((headerSize == 40 ? masks.size() : 0) + palette.size()) * 4;
    put32(b, offset + std::uint32_t(pixels.size()));
    put32(b, 0);
    put32(b, offset);
    put32(b, headerSize);
    put32(b, std::uint32_t(w));
    put32(b, std::uint32_t(h));
    put16(b, 1);
    put16(b, std::uint32_t(bits));
    put32(b, std::uint32_t(compression));
    put32(b, std::uint32_t(pixels.size()));
    put32(b, 2835);
    put32(b, 2835);
    put32(b, std::uint32_t(palette.size()));
    put32(b, 0);
    if (headerSize > 40) {
        for (std::size_t i = 0; i < 4; ++i) put32(b, i < masks.size() ? masks[i] : 0);
        while (b.size() < 14 + headerSize) b.push_back(0);
    } else {
        for (std::uint32_t m : masks) put32(b, m);
    }
    for (std::uint32_t c : palette) put32(b, c);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

std::vector<std::uint32_t> grayPalette(unsigned n)
{
    std::vector<std::uint32_t> p;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t v = n > 1 ? i * 255 / (n - 1) : 0;
        p.push_back(v | v << 8 | v << 16);
    }
    return p;
}

void bmpSeeds()
{
    fromEncoder("decode_bmp", Container::Bmp, ".bmp");
    const std::int32_t w = 8, h = 4;
    // RLE8: runs, an absolute run, a delta, end of line and end of bitmap.
    const Bytes rle8{4, 1, 0, 3, 2, 3, 4, 0, 1, 5, 0, 0, 8, 9, 0, 0, 0, 2, 3, 1, 5, 7, 0, 1};
    save("decode_bmp", "rle8.bmp", bmpFile(40, w, h, 8, 1, grayPalette(16), rle8));
    const Bytes rle4{8, 0x12, 0, 0, 0, 4, 0x34, 0x56, 4, 0x78, 0, 0, 0, 2, 1, 1, 7, 0x9A, 0, 1};
    save("decode_bmp", "rle4.bmp", bmpFile(40, w, h, 4, 2, grayPalette(16), rle4));
    Bytes p16;
    for (int i = 0; i < w * h; ++i) put16(p16, std::uint32_t(i * 2113));
    save("decode_bmp", "bitfields565.bmp", bmpFile(40, w, h, 16, 3, {}, p16, {0xF800, 0x07E0, 0x001F}));
    save("decode_bmp", "rgb555.bmp", bmpFile(40, w, h, 16, 0, {}, p16));
    Bytes p32;
    for (int i = 0; i < w * h; ++i) put32(p32, std::uint32_t(i * 0x01030507u));
    save("decode_bmp", "v5_alpha_bitfields.bmp",
         bmpFile(124, w, h, 32, 3, {}, p32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}));
    save("decode_bmp", "v4_topdown32.bmp", bmpFile(108, w, -h, 32, 0, {}, p32));
    Bytes p1(4u * std::uint32_t(h), 0x5A);
    save("decode_bmp", "mono.bmp", bmpFile(40, w, h, 1, 0, grayPalette(2), p1));
    Bytes p4(4u * std::uint32_t(h), 0x1E);
    save("decode_bmp", "pal4.bmp", bmpFile(40, w, h, 4, 0, grayPalette(16), p4));
    // OS/2 1.x: a 12-byte header with 16-bit sizes and 3-byte palette entries.
    Bytes os2{'B', 'M'};
    put32(os2, 14 + 12 + 6 + 4 * 2);
    put32(os2, 0);
    put32(os2, 14 + 12 + 6);
    put32(os2, 12);
    put16(os2, 4);
    put16(os2, 2);
    put16(os2, 1);
    put16(os2, 1);
    for (std::uint8_t c : {0, 0, 0, 255, 255, 255}) os2.push_back(c);
    for (std::uint8_t c : {0xA0, 0, 0, 0, 0x50, 0, 0, 0}) os2.push_back(c);
    save("decode_bmp", "os2_mono.bmp", os2);
    // An OS/2 bitmap array holding the first 24-bit bitmap.
    const Bytes inner = encodeOrDie(Container::Bmp, testsupport::makePattern(3, 2, PixelFormat::Rgb8));
    Bytes ba{'B', 'A'};
    put32(ba, 14);
    put32(ba, 0);
    put32(ba, 0);
    Bytes shifted = inner;
    set32(shifted, 10, std::uint32_t(inner[10] | inner[11] << 8) + 14);  // offsets count from the array's start
    ba.insert(ba.end(), shifted.begin(), shifted.end());
    save("decode_bmp", "os2_array.bmp", ba);
}

// ---- ICO by hand around our BMP and PNG encodings.

Bytes icoFile(const Bytes& image, std::uint8_t w, std::uint8_t h, std::uint16_t bits)
{
    Bytes b;
    put16(b, 0);
    put16(b, 1);
    put16(b, 1);
    b.push_back(w);
    b.push_back(h);
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, bits);
    put32(b, std::uint32_t(image.size()));
    put32(b, 22);
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// A BMP's info header, palette and pixels with the height doubled and an AND mask after.
Bytes iconDib(const Bytes& bmp, std::uint32_t w, std::uint32_t h)
{
    Bytes dib(bmp.begin() + 14, bmp.end());
    set32(dib, 8, 2 * h);
    const std::uint32_t maskStride = (w + 31) / 32 * 4;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < maskStride; ++x) dib.push_back(y % 2 ? 0x0F : 0x00);
    return dib;
}

void icoSeeds()
{
    for (const Layout& l : kLayouts) {
        if (l.format != PixelFormat::Rgb8 && l.format != PixelFormat::Rgba8 && l.format != PixelFormat::Indexed8)
            continue;
        for (Size s : {Size{16, 16}, Size{5, 3}}) {
            const Bytes bmp = encodeOrDie(
                Container::Bmp, testsupport::makePattern(s.w, s.h, l.format, l.paletteSize ? l.paletteSize : 16));
            const std::uint16_t bits = std::uint16_t(bmp[28] | bmp[29] << 8);
            const Bytes ico = icoFile(iconDib(bmp, s.w, s.h), std::uint8_t(s.w), std::uint8_t(s.h), bits);
            if (ico.size() <= 4096) save("decode_ico", std::string("bmp_") + l.name + "_" + sizeName(s) + ".ico", ico);
        }
    }
    for (Size s : {Size{16, 16}, Size{3, 5}}) {
        const Bytes png = encodeOrDie(Container::Png, testsupport::makePattern(s.w, s.h, PixelFormat::Rgba8));
        save("decode_ico", "png_" + sizeName(s) + ".ico", icoFile(png, std::uint8_t(s.w), std::uint8_t(s.h), 32));
    }
}

// ---- PNG variants written with libpng: bit depths below 8, interlacing, tRNS, text.

Bytes libpngFile(std::uint32_t w, std::uint32_t h, int colorType, int depth, bool interlace, bool trns)
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, depth, colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const int entries = 1 << std::min(depth, 8);
    std::vector<png_color> palette(static_cast<std::size_t>(entries));
    std::vector<png_byte> alpha(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        palette[std::size_t(i)] = {png_byte(i * 37), png_byte(255 - i), png_byte(i * 5)};
        alpha[std::size_t(i)] = png_byte(255 - i * 3);
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette.data(), entries);
        if (trns) png_set_tRNS(png, info, alpha.data(), entries, nullptr);
    } else if (trns) {
        png_color_16 key{};
        key.gray = 1;
        key.red = 1;
        key.green = 2;
        key.blue = 3;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("seed");
    png_set_text(png, info, &text, 1);
    png_set_gAMA(png, info, 0.45455);
    png_write_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_byte> rows(rowBytes * h);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = png_byte(i * 73 + i / 7);
    std::vector<png_bytep> pointers(h);
    for (std::uint32_t y = 0; y < h; ++y) pointers[y] = rows.data() + y * rowBytes;
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

void pngSeeds()
{
    fromEncoder("decode_png", Container::Png, ".png");
    struct Variant {
        const char* name;
        int colorType, depth;
    };
    const Variant variants[] = {{"gray1", PNG_COLOR_TYPE_GRAY, 1},     {"gray2", PNG_COLOR_TYPE_GRAY, 2},
                                {"gray4", PNG_COLOR_TYPE_GRAY, 4},     {"gray16", PNG_COLOR_TYPE_GRAY, 16},
                                {"pal1", PNG_COLOR_TYPE_PALETTE, 1},   {"pal4", PNG_COLOR_TYPE_PALETTE, 4},
                                {"rgb16", PNG_COLOR_TYPE_RGB, 16},     {"graya16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                                {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8}};
    for (const Variant& v : variants)
        for (bool interlace : {false, true}) {
            const bool trns =
                v.colorType == PNG_COLOR_TYPE_PALETTE || ((v.colorType & PNG_COLOR_MASK_ALPHA) == 0 && v.depth >= 8);
            save("decode_png", std::string("libpng_") + v.name + (interlace ? "_adam7" : "") + ".png",
                 libpngFile(interlace ? 11 : 6, 5, v.colorType, v.depth, interlace, trns));
        }
}

// ---- JPEG variants written with libjpeg: progressive, subsampling, restarts, CMYK, EXIF.

Bytes libjpegFile(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space, bool progressive, int hSample,
                  int restart)
{
    Bytes pixels(std::size_t(w) * h * std::size_t(components));
    const std::size_t stride = std::size_t(w) * std::size_t(components);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i % stride * 11 + i / stride * 29);
    // libjpeg's own sampling for colour is 2x2; the seeds vary only the horizontal factor.
    const bool colour = components == 3;
    return testsupport::writeJpeg(pixels.data(), w, h, space,
                                  {.progressive = progressive,
                                   .hSamp = colour ? hSample : 1,
                                   .vSamp = colour ? 2 : 1,
                                   .quality = 80,
                                   .restartRows = unsigned(restart)});
}

// The JPEG with an EXIF block after its SOI whose orientation tag says `orientation`.
Bytes withExifOrientation(const Bytes& jpeg, std::uint16_t orientation, bool bigEndian)
{
    Bytes tiff;
    auto p16 = [&](std::uint32_t v) {
        if (bigEndian) {
            tiff.push_back(std::uint8_t(v >> 8));
            tiff.push_back(std::uint8_t(v));
        } else
            put16(tiff, v);
    };
    auto p32 = [&](std::uint32_t v) {
        if (bigEndian) {
            p16(v >> 16);
            p16(v & 0xFFFF);
        } else
            put32(tiff, v);
    };
    tiff.push_back(bigEndian ? 'M' : 'I');
    tiff.push_back(bigEndian ? 'M' : 'I');
    p16(42);
    p32(8);
    p16(1);
    p16(0x0112);
    p16(3);
    p32(1);
    p16(orientation);
    p16(0);
    p32(0);
    Bytes app1{0xFF, 0xE1};
    const std::size_t length = 2 + 6 + tiff.size();
    app1.push_back(std::uint8_t(length >> 8));
    app1.push_back(std::uint8_t(length));
    for (char ch : std::string("Exif\0\0", 6)) app1.push_back(std::uint8_t(ch));
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

void jpegSeeds()
{
    for (const Layout& l : kLayouts)
        for (Size s : {Size{1, 1}, Size{17, 9}}) {
            if (l.format != PixelFormat::Gray8 && l.format != PixelFormat::Rgb8) continue;
            save("decode_jpeg", std::string("ours_") + l.name + "_" + sizeName(s) + ".jpg",
                 encodeOrDie(Container::Jpeg, testsupport::makePattern(s.w, s.h, l.format)));
        }
    save("decode_jpeg", "progressive_420.jpg", libjpegFile(19, 11, 3, JCS_RGB, true, 2, 0));
    save("decode_jpeg", "baseline_444_restart.jpg", libjpegFile(19, 11, 3, JCS_RGB, false, 1, 1));
    save("decode_jpeg", "gray_progressive.jpg", libjpegFile(9, 17, 1, JCS_GRAYSCALE, true, 1, 0));
    save("decode_jpeg", "cmyk.jpg", libjpegFile(8, 8, 4, JCS_CMYK, false, 1, 0));
    const Bytes plain = libjpegFile(12, 7, 3, JCS_RGB, false, 2, 0);
    for (std::uint16_t o : {3, 6, 8})
        save("decode_jpeg", "exif_orientation" + std::to_string(o) + (o == 6 ? "_motorola" : "") + ".jpg",
             withExifOrientation(plain, o, o == 6));
}

// ---- GIF: our encoder, then the same file interlaced, with a transparent colour, and animated.

void gifSeeds()
{
    fromEncoder("decode_gif", Container::Gif, ".gif");
    const Bytes base = encodeOrDie(Container::Gif, testsupport::makePattern(9, 7, PixelFormat::Indexed8, 8));
    // Find the image descriptor (after the header, the global table and any extensions).
    std::size_t at = 13 + ((base[10] & 0x80) ? 3u << ((base[10] & 7) + 1) : 0);
    while (at < base.size() && base[at] == 0x21) {
        at += 2;
        while (at < base.size() && base[at] != 0) at += base[at] + 1u;
        ++at;
    }
    if (at + 10 >= base.size() || base[at] != 0x2C) {
        std::fprintf(stderr, "unexpected GIF layout\n");
        std::exit(1);
    }
    Bytes interlaced = base;
    interlaced[at + 9] |= 0x40;
    save("decode_gif", "interlaced_9x7.gif", interlaced);
    const Bytes gce{0x21, 0xF9, 4, 0x09, 10, 0, 3, 0};  // restore to background, transparent index 3
    Bytes transparent(base.begin(), base.begin() + std::ptrdiff_t(at));
    transparent.insert(transparent.end(), gce.begin(), gce.end());
    transparent.insert(transparent.end(), base.begin() + std::ptrdiff_t(at), base.end());
    save("decode_gif", "transparent_9x7.gif", transparent);
    // Two frames: the image again, shifted, behind a NETSCAPE loop extension.
    const Bytes loop{0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    Bytes animated(base.begin(), base.begin() + std::ptrdiff_t(at));
    animated.insert(animated.end(), loop.begin(), loop.end());
    animated.insert(animated.end(), base.begin() + std::ptrdiff_t(at), base.end() - 1);
    animated.insert(animated.end(), gce.begin(), gce.end());
    Bytes second(base.begin() + std::ptrdiff_t(at), base.end());
    second[1] = 2;  // left
    animated.insert(animated.end(), second.begin(), second.end());
    save("decode_gif", "animated_9x7.gif", animated);
}

// ---- TIFF variants written with libtiff: compressions, planes, tiles, depths, orientation.

struct TiffVariant {
    const char* name;
    std::uint16_t samples, bits, photometric, compression, planar;
    bool tiled;
    std::uint16_t orientation;
    std::uint16_t extraSample;  // 0 none, else EXTRASAMPLE_*
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
};

Bytes libtiffFile(const TiffVariant& v, std::uint32_t w, std::uint32_t h, const char* mode = "w")
{
    const fs::path path = fs::temp_directory_path() / "parvelin_seed.tif";
    TIFF* t = TIFFOpen(path.c_str(), mode);
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, v.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, v.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, v.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, v.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, v.planar);
    TIFFSetField(t, TIFFTAG_ORIENTATION, v.orientation);
    if (v.sampleFormat != SAMPLEFORMAT_UINT) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, v.sampleFormat);
    if (v.extraSample) {
        const std::uint16_t extra[] = {v.extraSample};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (v.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> r(1u << v.bits), g(r.size()), b(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            r[i] = std::uint16_t(i * 4099);
            g[i] = std::uint16_t(65535 - i * 1000);
            b[i] = std::uint16_t(i * 77);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const std::uint32_t planes = v.planar == PLANARCONFIG_SEPARATE ? v.samples : 1;
    std::uint32_t seed = 7;
    auto fill = [&](std::vector<std::uint8_t>& buf) {
        for (auto& x : buf) {
            seed = seed * 1103515245u + 12345u;
            x = std::uint8_t(seed >> 16);
        }
    };
    if (v.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
        for (std::uint32_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < h; y += 16)
                for (std::uint32_t x = 0; x < w; x += 16) {
                    fill(tile);
                    TIFFWriteTile(t, tile.data(), x, y, 0, std::uint16_t(p));
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, v.compression == COMPRESSION_JPEG ? 8 : 3);  // JPEG needs whole blocks
        std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(t)));
        for (std::uint32_t p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < h; ++y) {
                fill(row);
                TIFFWriteScanline(t, row.data(), y, std::uint16_t(p));
            }
    }
    TIFFClose(t);
    std::ifstream in(path, std::ios::binary);
    Bytes out{std::istreambuf_iterator<char>(in), {}};
    fs::remove(path);
    return out;
}

void tiffSeeds()
{
    fromEncoder("decode_tiff", Container::Tiff, ".tif");
    const TiffVariant variants[] = {
        {"rgb8_lzw", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false, 1, 0},
        {"rgb8_packbits_planar", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, PLANARCONFIG_SEPARATE, false, 1, 0},
        {"rgba8_deflate_tiled", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, true, 1,
         EXTRASAMPLE_UNASSALPHA},
        {"rgba8_premultiplied", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 6,
         EXTRASAMPLE_ASSOCALPHA},
        {"rgb16_lzw", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false, 8, 0},
        {"gray16_none", 1, 16, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"gray4_minwhite", 1, 4, PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"bilevel_packbits", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, PLANARCONFIG_CONTIG, false, 3, 0},
        {"bilevel_fax4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, PLANARCONFIG_CONTIG, false, 1, 0},
        {"palette8_lzw", 1, 8, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false, 1, 0},
        {"palette4_tiled", 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, PLANARCONFIG_CONTIG, true, 1, 0},
        {"graya8_planar", 2, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, PLANARCONFIG_SEPARATE, false, 1,
         EXTRASAMPLE_UNASSALPHA},
        {"cmyk8", 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"rgb8_jpeg", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG, PLANARCONFIG_CONTIG, false, 1, 0},
        {"gray12_lzw", 1, 12, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false, 1, 0},
        {"gray32_deflate", 1, 32, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"gray32_float", 1, 32, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0,
         SAMPLEFORMAT_IEEEFP},
        {"rgb16_half_planar_tiled", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_SEPARATE, true, 1, 0,
         SAMPLEFORMAT_IEEEFP},
        {"gray64_float_lzw", 1, 64, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, PLANARCONFIG_CONTIG, false, 1, 0,
         SAMPLEFORMAT_IEEEFP},
        {"cmyk16_planar", 4, 16, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW, PLANARCONFIG_SEPARATE, false, 1, 0},
        {"lab8", 3, 8, PHOTOMETRIC_CIELAB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"lab16_alpha_tiled", 4, 16, PHOTOMETRIC_CIELAB, COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_CONTIG, true, 1,
         EXTRASAMPLE_UNASSALPHA},
        {"icclab8_packbits", 3, 8, PHOTOMETRIC_ICCLAB, COMPRESSION_PACKBITS, PLANARCONFIG_CONTIG, false, 1, 0},
        {"rgbx8_undescribed", 4, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
        {"rgb4", 3, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, false, 1, 0},
    };
    for (const TiffVariant& v : variants) {
        const Bytes b = libtiffFile(v, v.tiled ? 20 : 13, v.tiled ? 5 : 7);
        if (b.empty())
            std::fprintf(stderr, "libtiff could not write %s\n", v.name);
        else
            save("decode_tiff", std::string("libtiff_") + v.name + ".tif", b);
    }
    save("decode_tiff", "libtiff_bigtiff_rgb8_lzw.tif", libtiffFile(variants[0], 13, 7, "w8"));
}

// ---- WebP written with libwebp: lossy, lossy with alpha, lossless.

void webpSeeds()
{
    for (Size s : {Size{1, 1}, Size{17, 9}, Size{33, 20}}) {
        const Bitmap rgba = testsupport::makePattern(s.w, s.h, PixelFormat::Rgba8);
        const Bitmap rgb = testsupport::makePattern(s.w, s.h, PixelFormat::Rgb8);
        std::uint8_t* out = nullptr;
        std::size_t n = WebPEncodeRGB(rgb.row(0), int(s.w), int(s.h), int(rgb.stride()), 75, &out);
        save("decode_webp", "lossy_" + sizeName(s) + ".webp", Bytes(out, out + n));
        WebPFree(out);
        n = WebPEncodeRGBA(rgba.row(0), int(s.w), int(s.h), int(rgba.stride()), 75, &out);
        save("decode_webp", "lossy_alpha_" + sizeName(s) + ".webp", Bytes(out, out + n));
        WebPFree(out);
        n = WebPEncodeLosslessRGBA(rgba.row(0), int(s.w), int(s.h), int(rgba.stride()), &out);
        if (n <= 4096) save("decode_webp", "lossless_" + sizeName(s) + ".webp", Bytes(out, out + n));
        WebPFree(out);
    }
}

void jxrSeeds()
{
    for (const Layout& l : kLayouts)
        for (Size s : {Size{1, 1}, Size{17, 9}, Size{20, 33}}) {
            const Bytes b = encodeOrDie(
                Container::JpegXr, testsupport::makePattern(s.w, s.h, l.format, l.paletteSize ? l.paletteSize : 16));
            if (b.size() <= 4096) save("decode_jxr", std::string(l.name) + "_" + sizeName(s) + ".jxr", b);
        }
}

// ---- The registry and the whole conversion: a few of each format; for the conversion the
// last byte picks the encoder, so each seed goes to several of them.

void copyFolder(const std::string& from, const std::string& to, std::size_t every, int convertTargets)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root / from)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < files.size(); i += every) {
        std::ifstream in(files[i], std::ios::binary);
        Bytes b{std::istreambuf_iterator<char>(in), {}};
        if (convertTargets == 0) {
            save(to, files[i].filename().string(), b);
            continue;
        }
        b.push_back(0);
        for (int t = 0; t < convertTargets; ++t) {
            b.back() = std::uint8_t((i / every + std::size_t(t) * 2) % 6);
            save(to, files[i].stem().string() + "_to" + std::to_string(int(b.back())) + files[i].extension().string(),
                 b);
        }
    }
}

// ---- ICC profiles, built by Little CMS: matrix-shaper (v2 and v4), grey, a CLUT-only CMYK,
// Lab, and a parametric-curve one; the fuzzer mutates their tag tables and curves.

Bytes profileBytes(cmsHPROFILE p)
{
    cmsUInt32Number size = 0;
    Bytes out;
    if (cmsSaveProfileToMem(p, nullptr, &size)) {
        out.resize(size);
        cmsSaveProfileToMem(p, out.data(), &size);
    }
    cmsCloseProfile(p);
    return out;
}

void profileSeeds()
{
    const cmsCIExyY d65{0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsToneCurve* g22 = cmsBuildGamma(nullptr, 2.2);
    const double params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* para = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {para, para, para};
    save("profile", "srgb.icc", profileBytes(cmsCreate_sRGBProfile()));
    save("profile", "p3_v4.icc", profileBytes(cmsCreateRGBProfile(&d65, &p3, curves)));
    cmsHPROFILE v2 = cmsCreateRGBProfile(&d65, &p3, curves);
    cmsSetProfileVersion(v2, 2.1);
    save("profile", "p3_v2.icc", profileBytes(v2));
    save("profile", "grey22.icc", profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), g22)));
    save("profile", "lab.icc", profileBytes(cmsCreateLab4Profile(nullptr)));
    cmsHPROFILE cmyk = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(cmyk, 4.3);
    cmsSetDeviceClass(cmyk, cmsSigOutputClass);
    cmsSetColorSpace(cmyk, cmsSigCmykData);
    cmsSetPCS(cmyk, cmsSigLabData);
    cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    const cmsUInt16Number table[3 * 3 * 3 * 3 * 3] = {};  // every ink to Lab 0: enough to parse
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 3, 4, 3, table));
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(cmyk, cmsSigAToB0Tag, a2b);
    cmsPipelineFree(a2b);
    save("profile", "cmyk_clut.icc", profileBytes(cmyk));
    cmsFreeToneCurve(g22);
    cmsFreeToneCurve(para);
}

// ---- INI files: encodings, sections, quoting, odd lines.

void iniSeeds()
{
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    save(
        "ini", "plain.ini",
        text("[Language]\nName=English\nAuthor = Someone \n\n[Main]\nTitle=\"Quoted\"\nEmpty=\n; comment\nNoEquals\n"));
    save("ini", "crlf_dupes.ini",
         text("\r\n[main]\r\nKey=1\r\nkey=2\r\n[MAIN]\r\nKey=3\r\n  [ Other ]  \r\nA='x'\r\nB=\"unterminated\r\n"));
    save("ini", "utf8_bom.ini", text("\xEF\xBB\xBF[Sprache]\nName=Deutsch \xC3\xBC\xE2\x82\xAC\n[x\nbad=\xC3\x28\n"));
    save("ini", "cp1252.ini",
         text("[Langue]\nName=Fran\xE7"
              "ais \x80\x9F\n"));
    save("ini", "before_section.ini", text("orphan=1\n=novalue\n[]\n=\n[a]b]\nk==v\n"));
    save("ini", "long_value.ini", text("[S]\nK=" + std::string(2100, 'v') + "\n"));
    Bytes le{0xFF, 0xFE}, be{0xFE, 0xFF};
    for (char c : std::string("[Main]\r\nTitle=Wide\r\n")) {
        le.push_back(std::uint8_t(c));
        le.push_back(0);
        be.push_back(0);
        be.push_back(std::uint8_t(c));
    }
    le.push_back(0x00);
    le.push_back(0xD8);  // an unpaired surrogate
    be.push_back(0x41);  // an odd byte at the end
    save("ini", "utf16le.ini", le);
    save("ini", "utf16be.ini", be);
}

// ---- Our own readers: TGA, the PNM family, QOI, PCX and Radiance HDR, small files of each
// variant, written by the tests' writers (QOI by its reference encoder).

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Samples of any count that change between neighbours, some runs among them.
Bytes samples(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i) b[i] = std::uint8_t(i % 7 < 3 ? seed : (i * 2654435761u + seed) >> 13);
    return b;
}

void tgaSeeds()
{
    struct Variant {
        const char* name;
        std::uint8_t type, bits, descriptor, mapBits;
        int attributes;
    };
    const Variant variants[] = {
        {"true24_raw", 2, 24, 0x00, 0, -1},        {"true32_rle_top_alpha", 10, 32, 0x28, 0, 3},
        {"true16_rle_right", 10, 16, 0x11, 0, -1}, {"true15_raw", 2, 15, 0x20, 0, -1},
        {"grey8_rle", 11, 8, 0x00, 0, -1},         {"grey16_alpha", 3, 16, 0x08, 0, 4},
        {"mapped8_map24_rle", 9, 8, 0x20, 24, -1}, {"mapped8_map32", 1, 8, 0x00, 32, 2},
        {"mapped16_map16", 1, 16, 0x01, 16, -1},
    };
    for (const Variant& v : variants) {
        testsupport::TgaFile t;
        t.type = v.type, t.bits = v.bits, t.descriptor = v.descriptor, t.attributes = v.attributes;
        t.width = 7, t.height = 3;
        if (v.mapBits) {
            t.mapBits = v.mapBits;
            t.mapFirst = 1;
            t.map = samples(6 * ((v.mapBits + 7u) / 8), v.type);
        }
        t.pixels = samples(7 * 3 * ((v.bits + 7u) / 8), v.bits);
        if (v.mapBits)
            for (std::size_t i = 0; i < t.pixels.size(); i += (v.bits + 7u) / 8) t.pixels[i] = std::uint8_t(1 + i % 6);
        save("decode_tga", std::string(v.name) + ".tga", testsupport::tgaBytes(t));
    }
}

void pnmSeeds()
{
    const std::pair<const char*, std::string> headers[] = {
        {"plain.pbm", "P1\n# plain\n9 2\n"},
        {"raw.pbm", "P4 9 2\n"},
        {"plain.pgm", "P2 4 2 1000\n"},
        {"raw7.pgm", "P5 4 3 7\n"},
        {"raw16.pgm", "P5 3 2 65535\n"},
        {"plain.ppm", "P3\n3 2\n255\n"},
        {"raw.ppm", "P6 3 2 255\n"},
        {"raw12.ppm", "P6 2 2 4095\n"},
        {"grey_alpha.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"},
        {"rgba16.pam", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"},
        {"bw.pam", "P7\nWIDTH 5\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"},
        {"grey_le.pfm", "Pf\n3 2\n-1.0\n"},
        {"colour_be.pfm", "PF\n2 2\n1.0\n"},
    };
    for (const auto& [name, header] : headers) {
        Bytes b = textBytes(header);
        const char kind = header[1];
        if (kind >= '1' && kind <= '3') {
            const std::string raster =
                kind == '1' ? "101100111\n010011000\n" : "1 7 0 3 6 2\n5 4 7 1 0 999\n9 200 3 0 0 255\n";
            b.insert(b.end(), raster.begin(), raster.end());
        } else if (kind == 'f' || kind == 'F') {
            const float values[] = {0.0f, 0.5f, 1.0f, 4.0f, -1.0f, 1e-6f, 100.0f, 0.25f, 2.0f, 0.125f, 3.0f, 1.5f};
            const bool little = header.find('-') != std::string::npos;
            for (std::size_t i = 0; i < (kind == 'f' ? 6u : 12u); ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &values[i], 4);
                for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(bits >> (little ? 8 * k : 24 - 8 * k)));
            }
        } else {
            const Bytes raster = samples(48, std::uint8_t(kind));
            b.insert(b.end(), raster.begin(), raster.end());
            if (name == std::string("raw7.pgm"))
                for (std::size_t i = b.size() - 12; i < b.size(); ++i) b[i] %= 8;
        }
        save("decode_pnm", name, b);
    }
}

void qoiSeeds()
{
    for (const unsigned channels : {3u, 4u}) {
        for (const unsigned space : {0u, 1u}) {
            const std::uint32_t w = 9, h = 5;
            Bytes pixels = samples(std::size_t(w) * h * channels, channels);
            for (std::size_t i = 20; i < 40; ++i) pixels[i] = std::uint8_t(pixels[i - channels] + 1);  // small steps
            const qoi_desc desc{w, h, std::uint8_t(channels), std::uint8_t(space)};
            int size = 0;
            void* out = qoi_encode(pixels.data(), &desc, &size);
            const auto* bytes = static_cast<const std::uint8_t*>(out);
            save("decode_qoi", "rgb" + std::string(channels == 4 ? "a" : "") + (space ? "_linear" : "") + ".qoi",
                 Bytes(bytes, bytes + size));
            std::free(out);
        }
    }
}

void pcxSeeds()
{
    struct Variant {
        const char* name;
        std::uint8_t version, bits, planes;
        bool vga, rle;
    };
    const Variant variants[] = {
        {"mono", 5, 1, 1, false, true},  {"ega", 5, 1, 4, false, true},     {"ega_v3", 3, 1, 4, false, false},
        {"cga", 5, 2, 1, false, true},   {"packed4", 5, 4, 1, false, true}, {"vga", 5, 8, 1, true, true},
        {"grey", 5, 8, 1, false, false}, {"rgb", 5, 8, 3, false, true},     {"rgba", 5, 8, 4, false, true}};
    for (const Variant& v : variants) {
        testsupport::PcxFile p;
        p.version = v.version, p.bits = v.bits, p.planes = v.planes, p.rle = v.rle;
        p.width = 11, p.height = 3;
        for (unsigned i = 0; i < 48; ++i) p.ega[i] = std::uint8_t(i * 5);
        if (v.vga) p.vga = samples(768, 3);
        p.lines = samples(std::size_t(testsupport::pcxLineBytes(p)) * v.planes * 3, v.bits);
        save("decode_pcx", std::string(v.name) + ".pcx", testsupport::pcxBytes(p));
    }
}

void radianceSeeds()
{
    const struct {
        const char* name;
        testsupport::RgbeCoding coding;
        std::uint32_t length;
        const char* resolution;
    } variants[] = {{"new_runs", testsupport::RgbeCoding::NewRuns, 20, ""},
                    {"old_runs", testsupport::RgbeCoding::OldRuns, 20, ""},
                    {"flat", testsupport::RgbeCoding::Flat, 6, ""},
                    {"turned", testsupport::RgbeCoding::NewRuns, 20, "+X 3 -Y 20"}};
    for (const auto& v : variants) {
        testsupport::RadianceFile r;
        r.coding = v.coding;
        r.length = v.length;
        r.scanlines = 3;
        r.resolution = v.resolution;
        r.headerLines = {"FORMAT=32-bit_rle_rgbe", "EXPOSURE=1.5"};
        r.rgbe = samples(std::size_t(v.length) * 3 * 4, 130);
        save("decode_radiance", std::string(v.name) + ".hdr", testsupport::radianceBytes(r));
    }
}

// The seeds of our own readers, into their targets' folders afresh, and some of each into the
// registry's and the conversion's.
void ownReaderSeeds()
{
    const char* targets[] = {"decode_tga", "decode_pnm", "decode_qoi", "decode_pcx", "decode_radiance"};
    for (const char* target : targets) {
        fs::create_directories(root / target);
        for (const auto& e : fs::directory_iterator(root / target))
            if (e.path().filename().string().rfind("crash-", 0) != 0 &&
                e.path().filename().string().rfind("hang-", 0) != 0)
                fs::remove(e.path());
    }
    tgaSeeds();
    pnmSeeds();
    qoiSeeds();
    pcxSeeds();
    radianceSeeds();
    for (const char* target : targets) {
        copyFolder(target, "decode_all", 4, 0);
        copyFolder(target, "convert", 6, 2);
    }
}

// ---- The readers over libraries in the child: JPEG 2000 and OpenEXR, written by OpenJPEG's
// and OpenEXR's own encoders through the tests' writers.
void libraryReaderSeeds()
{
    using testsupport::j2kRamp;
    for (const char* target : {"decode_jpeg2000", "decode_exr"}) fs::create_directories(root / target);
    auto j2k = [](std::uint32_t w, std::uint32_t h, int space, std::vector<testsupport::J2kPlane> planes) {
        testsupport::Jpeg2000File f;
        f.width = w;
        f.height = h;
        f.space = space;
        f.planes = std::move(planes);
        return f;
    };
    auto grey = j2k(9, 7, 2, {j2kRamp(9, 7, 12, 1)});
    save("decode_jpeg2000", "grey12.jp2", testsupport::jpeg2000Bytes(grey));
    grey.codestream = true;
    save("decode_jpeg2000", "grey12.j2k", testsupport::jpeg2000Bytes(grey));
    auto rgba =
        j2k(10, 6, 1, {j2kRamp(10, 6, 8, 2), j2kRamp(10, 6, 8, 3), j2kRamp(10, 6, 8, 4), j2kRamp(10, 6, 8, 5, true)});
    rgba.tileSize = 4;
    rgba.colourTransform = true;
    for (int i = 0; i < 64; ++i) rgba.icc.push_back(std::uint8_t(i));
    save("decode_jpeg2000", "rgba_tiles.jp2", testsupport::jpeg2000Bytes(rgba));
    auto chroma = [&](unsigned seed) {
        auto p = j2kRamp(4, 3, 8, seed);
        p.dx = p.dy = 2;
        return p;
    };
    save("decode_jpeg2000", "ycc420.jp2",
         testsupport::jpeg2000Bytes(j2k(8, 6, 3, {j2kRamp(8, 6, 8, 6), chroma(7), chroma(8)})));
    auto cmyk = j2k(5, 4, 1, {j2kRamp(5, 4, 8, 9), j2kRamp(5, 4, 8, 10), j2kRamp(5, 4, 8, 11), j2kRamp(5, 4, 8, 12)});
    cmyk.enumeratedSpace = 12;
    save("decode_jpeg2000", "cmyk.jp2", testsupport::jpeg2000Bytes(cmyk));

    auto exr = [](const std::string& channels, testsupport::ExrSamples samples, int compression, bool tiled) {
        std::vector<float> v;
        for (int i = 0; i < 9 * 5 * int(channels.size()); ++i) v.push_back(float(i % 11) * 0.3f);
        auto f = testsupport::exrPicture(9, 5, channels, v);
        f.samples = samples;
        f.compression = compression;
        f.tiled = tiled;
        return f;
    };
    save("decode_exr", "rgb_half.exr", testsupport::exrBytes(exr("RGB", testsupport::ExrSamples::Half, 0, false)));
    save("decode_exr", "rgba_piz.exr", testsupport::exrBytes(exr("RGBA", testsupport::ExrSamples::Half, 4, false)));
    save("decode_exr", "rgb_float_zip_tiled.exr",
         testsupport::exrBytes(exr("RGB", testsupport::ExrSamples::Float, 3, true)));
    save("decode_exr", "ya_uint.exr", testsupport::exrBytes(exr("YA", testsupport::ExrSamples::Uint, 0, false)));
    auto windows = exr("RGBA", testsupport::ExrSamples::Half, 3, false);
    windows.displayMinX = -2;
    windows.displayMaxY = 9;
    // Luminance and chroma halve the resolution of the chroma: an even size.
    auto yc = testsupport::exrPicture(10, 6, "RGBA", std::vector<float>(10 * 6 * 4, 0.5f));
    for (std::size_t i = 0; i < yc.values.size(); i += 3) yc.values[i] = float(i % 17) * 0.2f;
    yc.lumaChroma = true;
    save("decode_exr", "windows.exr", testsupport::exrBytes(windows));
    save("decode_exr", "luma_chroma.exr", testsupport::exrBytes(yc));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    for (const char* target : {"decode_bmp", "decode_ico", "decode_png", "decode_jpeg", "decode_gif", "decode_tiff",
                               "decode_webp", "decode_jxr", "decode_all", "convert", "check", "ini", "profile"}) {
        fs::create_directories(root / target);
        for (const auto& e :
             fs::directory_iterator(root / target, std::filesystem::directory_options::skip_permission_denied))
            if (e.path().filename().string().rfind("crash-", 0) != 0 &&
                e.path().filename().string().rfind("hang-", 0) != 0)
                fs::remove(e.path());  // saved findings stay; generated seeds are written afresh
    }
    bmpSeeds();
    icoSeeds();
    pngSeeds();
    jpegSeeds();
    gifSeeds();
    tiffSeeds();
    webpSeeds();
    jxrSeeds();
    iniSeeds();
    profileSeeds();
    for (const char* format : {"decode_bmp", "decode_ico", "decode_png", "decode_jpeg", "decode_gif", "decode_tiff",
                               "decode_webp", "decode_jxr"}) {
        copyFolder(format, "decode_all", 4, 0);
        copyFolder(format, "convert", 6, 2);
    }
    for (const char* format : {"decode_png", "decode_jpeg"}) copyFolder(format, "check", 1, 0);
    ownReaderSeeds();
    libraryReaderSeeds();
    std::printf("%zu seeds, the largest %zu bytes\n", written, largest);
    return 0;
}
