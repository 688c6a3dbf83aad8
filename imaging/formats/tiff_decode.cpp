// Reading the first image of a TIFF file. Common layouts are read sample by sample so that
// grey, 16 bits and palettes survive, and so that depths, floating-point samples, CMYK and
// L*a*b* that libtiff's RGBA reader refuses or shows wrongly are read as other readers show
// them; anything else (YCbCr without JPEG, old JPEG, LogLuv) goes through the RGBA reader.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "imaging/colour.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/tiff_io.h"
#include "imaging/formats/tiff_samples.h"
#include "imaging/tiff_header.h"

namespace imaging::tiff {

using namespace detail;
using colour::LabEncoding;

namespace {

// A tile may be larger than a small image, but not absurdly: a forged tile size must not
// make a thumbnail ask for gigabytes.
constexpr std::uint64_t kMaxTilePixelsForSmallImages = std::uint64_t{1} << 24;

std::optional<PixelFormat> pick(bool gray, bool alpha, bool wide)
{
    if (wide)
        return gray ? (alpha ? PixelFormat::GrayA16 : PixelFormat::Gray16)
                    : (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16);
    return gray ? (alpha ? PixelFormat::GrayA8 : PixelFormat::Gray8) : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
}

// The layout we read ourselves, or nothing when libtiff's RGBA reader has to do it.
std::optional<Layout> nativeLayout(TIFF* tif)
{
    std::uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE, photometric = 0, inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    if (compression == COMPRESSION_OJPEG) return std::nullopt;
    // Signed integers are left to libtiff: the common readers disagree on what they show.
    const bool floating = sampleFormat == SAMPLEFORMAT_IEEEFP;
    if (floating ? bps != 16 && bps != 32 && bps != 64
                 : (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) || bps < 1 || bps > 32)
        return std::nullopt;

    Layout l;
    l.bps = bps;
    l.spp = spp;
    l.floating = floating;
    l.separate = planar == PLANARCONFIG_SEPARATE;
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && bps == 8) {
        // libjpeg does the colour conversion and the upsampling; the strips then hold RGB.
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
        photometric = PHOTOMETRIC_RGB;
    }
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: l.minIsWhite = true; [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK: l.colorSamples = 1; break;
    case PHOTOMETRIC_RGB: l.colorSamples = 3; break;
    case PHOTOMETRIC_PALETTE:
        l.colorSamples = 1;
        l.palette = true;
        break;
    case PHOTOMETRIC_CIELAB:
        l.colorSamples = 3;
        l.lab = LabEncoding::Signed;
        break;
    case PHOTOMETRIC_ICCLAB:
        l.colorSamples = 3;
        l.lab = LabEncoding::Offset;
        break;
    case PHOTOMETRIC_SEPARATED:
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
        if (inkSet != INKSET_CMYK) return std::nullopt;
        l.colorSamples = 4;
        l.cmyk = true;
        break;
    default: return std::nullopt;
    }
    if (int(spp) < l.colorSamples) return std::nullopt;
    if ((l.palette || l.cmyk || l.lab) && floating) return std::nullopt;
    if (l.lab && bps != 8 && bps != 16) return std::nullopt;

    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes) {
        if (int(spp) - int(extraCount) != l.colorSamples) return std::nullopt;
        for (unsigned i = 0; i < extraCount; ++i) {
            if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
                l.alphaSample = l.colorSamples + int(i);
                l.associatedAlpha = extraTypes[i] == EXTRASAMPLE_ASSOCALPHA;
                break;
            }
        }
    } else if (photometric == PHOTOMETRIC_RGB && spp >= 4) {
        // Samples past RGB that nobody described: the common readers show the first as straight alpha.
        l.alphaSample = 3;
    }

    if (l.palette) {
        if (l.alphaSample >= 0 || bps > 8) return std::nullopt;
        l.format = PixelFormat::Indexed8;
        return l;
    }
    if (l.cmyk) l.alphaSample = -1;
    if (l.lab && l.associatedAlpha) return std::nullopt;  // would need unpremultiplying in L*a*b*
    // Up to 8 bits fit 8-bit channels (scaled to the full range); anything deeper gets 16.
    l.format = *pick(l.colorSamples == 1, l.alphaSample >= 0, bps > 8);
    return l;
}

template <class T>
void unpremultiply(Bitmap& b)
{
    constexpr std::uint32_t top = sizeof(T) == 1 ? 255 : 65535;
    const int n = channelCount(b.format());
    for (std::uint32_t y = 0; y < b.height(); ++y) {
        T* p = b.rowAs<T>(y);
        for (std::uint32_t x = 0; x < b.width(); ++x, p += n) {
            const std::uint32_t a = p[n - 1];
            if (a == top) continue;
            for (int c = 0; c < n - 1; ++c)
                p[c] = a ? T(std::min<std::uint32_t>(top, (std::uint32_t(p[c]) * top + a / 2) / a)) : T(0);
        }
    }
}

std::uint32_t strileCount(TIFF* tif) { return TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif); }

// Whether every strip or tile is in the file: cut-off files fail here, before decoding, and so
// do strips never written or stripped out (no bytes, at offset 0), which libtiff would read
// uncompressed from wherever the offset points.
bool strilesInside(TIFF* tif, std::uint64_t fileSize)
{
    const std::uint32_t count = strileCount(tif);
    for (std::uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        if (err) return false;
        const std::uint64_t size = TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err || size == 0 || offset > fileSize || size > fileSize - offset) return false;
    }
    return true;
}

struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    explicit Buffer(std::uint64_t size) : data(new (std::nothrow) std::uint8_t[size]) {}
};

Status readStrips(TIFF* tif, const Layout& l, Bitmap& out, const Diagnostics& diag)
{
    const std::uint32_t w = out.width(), h = out.height();
    std::uint32_t rps = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    rps = std::clamp<std::uint32_t>(rps, 1, h);
    const std::uint64_t scanline = TIFFScanlineSize64(tif);
    const std::uint64_t stripSize = TIFFStripSize64(tif);
    if (scanline == 0 || stripSize < scanline) return corrupt(diag.describe("strip size is invalid"));
    const std::uint32_t perPlane = (h - 1) / rps + 1;
    const unsigned planes = l.separate ? l.spp : 1;
    if (std::uint64_t(perPlane) * planes > TIFFNumberOfStrips(tif)) return corrupt("strips are missing");
    Buffer buf(stripSize);
    if (!buf.data) return outOfMemory("strip buffer allocation failed");
    for (unsigned p = 0; p < planes; ++p) {
        if (l.separate && l.channelOf(p) < 0) continue;
        for (std::uint32_t k = 0; k < perPlane; ++k) {
            const std::uint32_t y0 = k * rps, rows = std::min(rps, h - y0);
            const auto want = tmsize_t(rows * scanline);
            if (TIFFReadEncodedStrip(tif, p * perPlane + k, buf.data.get(), want) < want)
                return corrupt(diag.describe("strip cannot be decoded"));
            for (std::uint32_t r = 0; r < rows; ++r) putRow(l, buf.data.get() + r * scanline, w, out, 0, y0 + r, p);
        }
    }
    return {};
}

Status readTiles(TIFF* tif, const Layout& l, Bitmap& out, const Diagnostics& diag)
{
    const std::uint32_t w = out.width(), h = out.height();
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const std::uint64_t rowSize = TIFFTileRowSize64(tif);
    const std::uint64_t tileSize = TIFFTileSize64(tif);
    if (tw == 0 || th == 0 || rowSize == 0 || tileSize < rowSize * th)
        return corrupt(diag.describe("tile size is invalid"));
    const unsigned planes = l.separate ? l.spp : 1;
    const std::uint64_t across = (w - 1) / tw + 1, down = (h - 1) / th + 1;
    if (across * down * planes > TIFFNumberOfTiles(tif)) return corrupt("tiles are missing");
    Buffer buf(tileSize);
    if (!buf.data) return outOfMemory("tile buffer allocation failed");
    for (unsigned p = 0; p < planes; ++p) {
        if (l.separate && l.channelOf(p) < 0) continue;
        for (std::uint32_t ty = 0; ty < h; ty += th) {
            const std::uint32_t rows = std::min(th, h - ty);
            for (std::uint32_t tx = 0; tx < w; tx += tw) {
                const std::uint32_t tile = TIFFComputeTile(tif, tx, ty, 0, std::uint16_t(p));
                if (TIFFReadEncodedTile(tif, tile, buf.data.get(), tmsize_t(tileSize)) < tmsize_t(rows * rowSize))
                    return corrupt(diag.describe("tile cannot be decoded"));
                const std::uint32_t n = std::min(tw, w - tx);
                for (std::uint32_t r = 0; r < rows; ++r) putRow(l, buf.data.get() + r * rowSize, n, out, tx, ty + r, p);
            }
        }
    }
    return {};
}

Status readPalette(TIFF* tif, const Layout& l, Bitmap& out)
{
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        return corrupt("palette image has no colour map");
    const std::size_t entries = std::size_t{1} << l.bps;
    // Some old writers stored 8-bit values; a true 16-bit map has some entry above 255.
    bool eightBit = true;
    for (std::size_t i = 0; i < entries; ++i) eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
    auto scale = [eightBit](std::uint16_t v) { return std::uint8_t(eightBit ? v : (v + 128u) / 257u); };
    out.palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) out.palette[i] = Rgba{scale(r[i]), scale(g[i]), scale(b[i]), 255};
    return {};
}

Result<Bitmap> readNative(TIFF* tif, const Layout& l, std::uint32_t w, std::uint32_t h, const DecodeLimits& limits,
                          const Diagnostics& diag)
{
    auto made = Bitmap::create(w, h, l.format, limits);
    if (!made) return made.status();
    Bitmap out = std::move(made).value();
    if (l.palette) {
        if (Status s = readPalette(tif, l, out); !s.ok()) return s;
    }
    Status s = TIFFIsTiled(tif) ? readTiles(tif, l, out, diag) : readStrips(tif, l, out, diag);
    if (!s.ok()) return s;
    if (l.associatedAlpha) {
        if (is16Bit(l.format))
            unpremultiply<std::uint16_t>(out);
        else
            unpremultiply<std::uint8_t>(out);
    }
    if (l.lab) {
        if (Status s = colour::labToSrgb(out, *l.lab); !s.ok()) return s;
    }
    return out;
}

bool declaresAlpha(TIFF* tif)
{
    std::uint16_t count = 0;
    std::uint16_t* types = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) || !types) return false;
    for (unsigned i = 0; i < count; ++i)
        if (types[i] == EXTRASAMPLE_ASSOCALPHA || types[i] == EXTRASAMPLE_UNASSALPHA) return true;
    return false;
}

// libtiff's RGBA reader for layouts we do not read ourselves. Asking for the file's own
// orientation keeps the rows as stored; libtiff's RGBA output is premultiplied.
Result<Bitmap> readViaRgba(TIFF* tif, std::uint32_t w, std::uint32_t h, int orientation, const DecodeLimits& limits,
                           const Diagnostics& diag)
{
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why)) return unsupported(std::string("layout not supported: ") + why);
    auto made = Bitmap::create(w, h, PixelFormat::Rgba8, limits);
    if (!made) return made.status();
    Bitmap rgba = std::move(made).value();
    auto* raster = reinterpret_cast<std::uint32_t*>(rgba.data());
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster, orientation, 1))
        return corrupt(diag.describe("image cannot be decoded"));
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i) raster[i] = __builtin_bswap32(raster[i]);
    }
    if (declaresAlpha(tif)) {
        unpremultiply<std::uint8_t>(rgba);
        return rgba;
    }
    auto rgb = Bitmap::create(w, h, PixelFormat::Rgb8, limits);
    if (!rgb) return rgb.status();
    const std::uint8_t* src = rgba.data();
    std::uint8_t* dst = rgb->data();
    for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i, src += 4, dst += 3) std::memcpy(dst, src, 3);
    return rgb;
}

Result<Frame> decodeOpen(TIFF* tif, std::uint64_t fileSize, const DecodeLimits& limits, const Diagnostics& diag)
{
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
        return corrupt("image has no size");
    if (!limits.allows(w, h, 1)) return tooLarge("image is over the pixel limit");
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) return unsupported("compression not supported");

    // Before any size check: reading JPEG as RGB changes the strip and tile sizes.
    const auto layout = nativeLayout(tif);
    const std::uint64_t unit = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (unit == 0) return corrupt(diag.describe("strip or tile size is invalid"));
    if (unit > limits.maxBytes) return tooLarge("strip or tile is over the memory limit");
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (std::uint64_t(tw) * th > std::max(std::uint64_t(w) * h, kMaxTilePixelsForSmallImages))
            return tooLarge("tiles are far larger than the image");
    }
    if (!strilesInside(tif, fileSize)) return corrupt("strip or tile is not in the file");

    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;

    // The profile goes with the frame, except that of 8-bit contiguous CMYK: that one turns the
    // inks into sRGB here. Other CMYK layouts are converted without it, as before.
    ByteView icc;
    std::unique_ptr<colour::CmykToSrgb> cmykProfile;
    std::uint32_t iccLength = 0;
    const std::uint8_t* iccData = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData) icc = ByteView(iccData, iccLength);
    std::optional<Layout> read = layout;
    if (read && read->cmyk && read->bps == 8 && !read->separate && !icc.empty()) {
        cmykProfile = colour::CmykToSrgb::create(icc, false, read->spp - 4);
        read->cmykProfile = cmykProfile.get();
    }
    auto bitmap = read ? readNative(tif, *read, w, h, limits, diag) : readViaRgba(tif, w, h, orientation, limits, diag);
    if (!bitmap) return bitmap.status();
    if (diag.dataEndedEarly) return corrupt("image data ends early");
    Frame frame;
    frame.bitmap = std::move(bitmap).value();
    frame.orientation = std::uint8_t(orientation);
    // CMYK's profile is spent (or, for the inks read without it, not for RGB samples); L*a*b*
    // is sRGB already.
    if (!(read && (read->cmyk || read->lab))) frame.colour.icc.assign(icc.begin(), icc.end());
    return frame;
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    if (!hasTiffSignature(bytes)) return unsupported("not a TIFF file");
    try {
        Diagnostics diag;
        OpenOptions options(diag, limits.maxBytes);
        ReadStream stream{bytes};
        TiffPtr tif = openReader(stream, options);
        if (!tif) return corrupt(diag.describe("header or first directory cannot be read"));
        return decodeOpen(tif.get(), bytes.size(), limits, diag);
    } catch (const std::bad_alloc&) {
        throw;  // OutOfMemory, at the registry's guard
    } catch (...) {
        return corrupt("cannot be read");
    }
}

}  // namespace imaging::tiff
