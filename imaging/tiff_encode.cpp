// Writing one frame as a TIFF file in memory: Deflate, horizontal predictor, no metadata.
#include <algorithm>
#include <cstring>
#include <new>

#include "tiff.h"
#include "tiff_io.h"

namespace imaging::tiff {

using namespace detail;

namespace {

// libdeflate's fastest level: with the predictor, photos come out about 4% larger than at
// level 6, in about a third of the time.
constexpr int kDeflateLevel = 1;
// Strips of about this many raw bytes: a photo gets eight or more to share between
// threads, and each is long enough that restarting Deflate per strip costs little.
constexpr std::size_t kStripBytes = 128 * 1024;

}  // namespace

FormatSet acceptedFormats()
{
    return {PixelFormat::Gray8,  PixelFormat::Gray16, PixelFormat::GrayA8, PixelFormat::GrayA16, PixelFormat::Rgb8,
            PixelFormat::Rgba8,  PixelFormat::Rgb16,  PixelFormat::Rgba16, PixelFormat::Indexed8};
}

Result<Bytes> encode(const Bitmap& frame)
{
    if (frame.empty()) return encodeFailed("empty frame");
    const PixelFormat format = frame.format();
    if (!acceptedFormats().contains(format)) return encodeFailed("TIFF encoder does not take this layout");
    const bool palette = format == PixelFormat::Indexed8;
    if (palette && (frame.palette.empty() || frame.palette.size() > 256)) return encodeFailed("palette size out of range");

    try {
        Diagnostics diag;
        OpenOptions options(diag, 0);
        WriteStream out;
        out.data.reserve(frame.byteSize() / 2 + 4096);
        // Classic TIFF offsets stop at 4 GiB; only frames that could get near it need BigTIFF.
        const bool big = frame.byteSize() > (std::size_t{3} << 30);
        TiffPtr tif = openWriter(out, big ? "w8" : "w", options);
        if (!tif) return encodeFailed(diag.describe("TIFF writer cannot be opened"));
        TIFF* t = tif.get();

        const std::size_t stride = frame.stride();
        const std::uint32_t rowsPerStrip = std::uint32_t(std::clamp<std::size_t>(kStripBytes / stride, 1, frame.height()));
        const int spp = channelCount(format);
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, frame.width()) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, frame.height())
               && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, is16Bit(format) ? 16 : 8)
               && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp)
               && TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
               && TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                               palette ? PHOTOMETRIC_PALETTE : isGray(format) ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)
               && TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE)
               && TIFFSetField(t, TIFFTAG_ZIPQUALITY, kDeflateLevel)
               // Differences of neighbouring indices mean nothing, so palettes go without.
               && TIFFSetField(t, TIFFTAG_PREDICTOR, palette ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL)
               && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        if (ok && hasAlphaChannel(format)) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (ok && palette) {
            std::uint16_t map[3][256] = {};
            for (std::size_t i = 0; i < frame.palette.size(); ++i) {
                map[0][i] = std::uint16_t(frame.palette[i].r * 257);
                map[1][i] = std::uint16_t(frame.palette[i].g * 257);
                map[2][i] = std::uint16_t(frame.palette[i].b * 257);
            }
            ok = TIFFSetField(t, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
        }
        if (!ok) return encodeFailed(diag.describe("TIFF tags cannot be set"));

        // libtiff's predictor may work on the buffer it is given; the frame stays untouched.
        std::unique_ptr<std::uint8_t[]> strip(new std::uint8_t[stride * rowsPerStrip]);
        for (std::uint32_t y = 0, s = 0; y < frame.height(); y += rowsPerStrip, ++s) {
            const std::uint32_t rows = std::min(rowsPerStrip, frame.height() - y);
            std::memcpy(strip.get(), frame.row(y), stride * rows);
            if (TIFFWriteEncodedStrip(t, s, strip.get(), tmsize_t(stride * rows)) < 0)
                return encodeFailed(diag.describe("TIFF strip cannot be written"));
        }
        if (!TIFFWriteDirectory(t)) return encodeFailed(diag.describe("TIFF directory cannot be written"));
        tif.reset();
        if (out.failed) return Status::error(StatusCode::OutOfMemory, "out of memory writing TIFF");
        if (!diag.firstError.empty()) return encodeFailed(diag.firstError);
        return std::move(out.data);
    } catch (const std::bad_alloc&) {
        return Status::error(StatusCode::OutOfMemory, "out of memory writing TIFF");
    }
}

}  // namespace imaging::tiff
