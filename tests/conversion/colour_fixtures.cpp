/*
 * Builds in memory the profiled image files that the colour tests convert, and measures the
 * patches of a decoded result. Little CMS makes the ICC profiles and a chart of flat patches
 * supplies the pixels. The profile bytes are then spliced into an encoded PNG or JPEG, or handed
 * to libtiff or libwebp as the file is written. Patch lists, chart and patchMean share one layout,
 * with patch i at column i % kColumns and row i / kColumns, so they must change together. Profile
 * handles pass from the builder functions to saveProfile, which closes them.
 */
#include "colour_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "imaging/imaging.h"
#include "support/fixtures.h"
#include "support/jpeg_writer.h"

namespace colourfixtures {

using imaging::Bitmap;
using imaging::Bytes;
using imaging::PixelFormat;

namespace {

// Takes ownership of the handle and closes it on success and failure alike, so callers must not
// use it afterwards. A failure gives an empty result and a non-fatal test failure.
Bytes saveProfile(cmsHPROFILE p)
{
    cmsUInt32Number size = 0;
    Bytes out;
    // With a null buffer Little CMS only reports the size needed; the second call writes the
    // bytes.
    if (p && cmsSaveProfileToMem(p, nullptr, &size)) {
        out.resize(size);
        if (!cmsSaveProfileToMem(p, out.data(), &size)) out.clear();
    }
    if (p) cmsCloseProfile(p);
    EXPECT_FALSE(out.empty()) << "Little CMS could not build the profile";
    return out;
}

// Consumes the curve: the profile keeps its own copies, so the curve is freed here, once, although
// the array names it three times.
cmsHPROFILE rgbProfile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, cmsToneCurve* curve)
{
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return p;
}

cmsToneCurve* gamma(double g) { return cmsBuildGamma(nullptr, g); }
cmsToneCurve* srgbCurve()
{
    // Parametric type 4 is (a*x + b)^g from d upwards and c*x below, with the parameters in the
    // order g, a, b, c, d. The two parts meet at d: 0.04045 / 12.92 and ((0.04045 + 0.055) /
    // 1.055)^2.4 both give about 0.00313.
    const double p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// CMYK to Lab by a simple model of impure inks (each also takes some light of its neighbours'
// colours, and full black leaves a little): far from any press, and far enough from the naive
// conversion that a decoder ignoring the profile fails the tests.
int sampleCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo)
{
    // Inks arrive as 0..65535, where 65535 is full ink. Solid cyan alone gives RGB 0.1, 0.8, 0.9,
    // where the naive conversion gives 0, 1, 1.
    const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = 1 - 0.9 * in[3] / 65535.0;
    const double rgb[3] = {(1 - 0.9 * c) * (1 - 0.15 * m) * k, (1 - 0.85 * m) * (1 - 0.2 * c) * (1 - 0.1 * y) * k,
                           (1 - 0.9 * y) * (1 - 0.3 * m) * (1 - 0.1 * c) * k};
    cmsCIELab lab;
    // The cargo is the sRGB to Lab transform made in cmykProfile, which must stay open until the
    // sampling ends. It takes doubles in 0..1, so the model's results need no scaling.
    cmsDoTransform(cargo, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    // A false value here would stop the sampling before the table is full.
    return TRUE;
}

// The caller owns the returned handle. The helper profiles and the transform serve only to fill
// the table and are released here.
cmsHPROFILE cmykProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), labProfile = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, labProfile, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    // Set before the tag is written, because the version decides how the table is stored: version
    // 4 gives lutAtoBType, version 2 an older table type.
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
    // Nine grid points for each of four inks make 9^4 = 6561 nodes of three Lab values, which the
    // sampler fills through the callback.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, sampleCmyk, toLab, 0);
    // lutAtoBType stores curves, CLUT, curves: identity curves around the CLUT.
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    // Insertion hands the stage to the pipeline, so the stages are not freed one by one. Sampling
    // has to come first only in the sense that the table must be full before the tag is written.
    cmsPipelineInsertStage(a2b, cmsAT_END, clut);
    cmsPipelineInsertStage(a2b, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    // The profile stores a copy of the pipeline, which is why the pipeline can be freed below.
    // With AToB0 as the only table, other intents have no table of their own.
    cmsWriteTag(p, cmsSigAToB0Tag, a2b);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsPipelineFree(a2b);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(srgb);
    cmsCloseProfile(labProfile);
    return p;
}

const cmsCIExyY kD65{0.3127, 0.3290, 1}, kD50{0.3457, 0.3585, 1};

// Most significant byte first, as PNG stores its integers: 13 becomes 0, 0, 0, 13.
void putBE32(Bytes& b, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The chunk inserted right after IHDR.
Bytes pngWithChunk(const Bytes& png, const char (&type)[5], const Bytes& body)
{
    Bytes chunk;
    putBE32(chunk, std::uint32_t(body.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    // The checksum covers the type and the body but not the length, hence the four bytes skipped.
    putBE32(chunk, libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4));
    // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, body 13, checksum
    // 4. The input must be at least that long.
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

Bytes pngWithProfile(const Bytes& png, const Bytes& icc)
{
    // iCCP: a name, a zero, method 0, the zlib stream.
    Bytes body = {'t', 'e', 's', 't', 0, 0};
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(6),
                                                                               libdeflate_free_compressor);
    // The bound is large enough for the worst case; the resize then cuts the buffer to the bytes
    // really written.
    Bytes z(libdeflate_zlib_compress_bound(c.get(), icc.size()));
    z.resize(libdeflate_zlib_compress(c.get(), icc.data(), icc.size(), z.data(), z.size()));
    body.insert(body.end(), z.begin(), z.end());
    return pngWithChunk(png, "iCCP", body);
}

// APP2 "ICC_PROFILE" markers of 200 bytes of profile each, after the JFIF marker.
Bytes jpegWithProfile(const Bytes& jpeg, const Bytes& icc)
{
    // The length field at bytes 4 and 5 counts itself but not the marker before it. After the
    // start marker (2) and the APP0 marker (2), a length of 16 puts the splice at byte 20. The
    // input must therefore begin with an APP0 segment.
    const std::size_t afterApp0 = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
    // Rounded up, so 450 bytes become three pieces of 200, 200 and 50.
    const std::size_t piece = 200, count = (icc.size() + piece - 1) / piece;
    Bytes out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(afterApp0));
    for (std::size_t i = 0; i < count; ++i) {
        // The segment length counts its own 2 bytes, the 12-byte tag and the 2 numbering bytes:
        // 216 for a full piece.
        const std::size_t n = std::min(piece, icc.size() - i * piece), length = 2 + 12 + 2 + n;
        out.insert(out.end(), {0xFF, 0xE2, std::uint8_t(length >> 8), std::uint8_t(length)});
        // Eleven letters and the terminating zero, which belongs to the signature and must be
        // written too.
        const char tag[12] = "ICC_PROFILE";
        out.insert(out.end(), tag, tag + 12);
        // Pieces are numbered from 1. Number and total are one byte each, so the scheme reaches
        // 255 pieces, or 51,000 bytes of profile.
        out.insert(out.end(), {std::uint8_t(i + 1), std::uint8_t(count)});
        out.insert(out.end(), icc.begin() + std::ptrdiff_t(i * piece), icc.begin() + std::ptrdiff_t(i * piece + n));
    }
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(afterApp0), jpeg.end());
    return out;
}

// libtiff writes files: one in a temporary folder, read back whole.
Bytes writeTiff(const Bitmap& frame, const Bytes& icc, bool cmyk)
{
    testsupport::TempDir dir;
    const auto path = dir / "chart.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    const int channels = imaging::channelCount(frame.format());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, frame.width());
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, frame.height());
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, imaging::is16Bit(frame.format()) ? 16 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, cmyk ? 4 : channels);
    // For CMYK the frame is an Rgba8 bitmap whose four samples are inks, so the flag decides the
    // meaning, not the pixel format.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 cmyk            ? PHOTOMETRIC_SEPARATED
                 : channels == 1 ? PHOTOMETRIC_MINISBLACK
                                 : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, frame.height());
    if (!icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
    for (std::uint32_t y = 0; y < frame.height(); ++y)
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(frame.row(y)), y, 0);
    // Closing flushes the strip and the directory, so the file can be read back only after this.
    TIFFClose(tif);
    return testsupport::readFile(path);
}

// Takes Rgb8 frames only, since the encoder reads three bytes a pixel. Lossless coding keeps the
// patch values exact.
Bytes webpWithProfile(const Bitmap& frame, const Bytes& icc)
{
    std::uint8_t* encoded = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGB(frame.data(), int(frame.width()), int(frame.height()), int(frame.stride()), &encoded);
    const WebPData image{encoded, size};
    // The 1 makes the mux copy the image, so the encoder's buffer can be freed on the next line.
    WebPMux* mux = WebPMuxCreate(&image, 1);
    WebPFree(encoded);
    const WebPData profile{icc.data(), icc.size()};
    WebPMuxSetChunk(mux, "ICCP", &profile, 1);
    WebPData assembled{};
    WebPMuxAssemble(mux, &assembled);
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return out;
}

// chart supplies only the dimensions here; each of its samples is overwritten with an ink value.
Bitmap cmykChart()
{
    Bitmap b = chart(PixelFormat::Rgba8);  // four 8-bit samples a pixel, filled below
    for (std::uint32_t y = 0; y < b.height(); ++y)
        for (std::uint32_t x = 0; x < b.width(); ++x) {
            // Pixel x = 20, y = 35 falls in column 1 of row 2, which is patch 13.
            const Sample& s = cmykPatches()[(y / kPatch) * kColumns + x / kPatch];
            for (int c = 0; c < 4; ++c) b.row(y)[x * 4 + c] = std::uint8_t(s[c] * 255 + 0.5);
        }
    return b;
}

}  // namespace

// These strings become part of the parameterised test names, where GoogleTest accepts only
// letters, digits and underscores.
const char* name(ProfileKind kind)
{
    switch (kind) {
    case ProfileKind::DisplayP3: return "DisplayP3";
    case ProfileKind::AdobeRgb: return "AdobeRgb";
    case ProfileKind::ProPhoto: return "ProPhoto";
    case ProfileKind::Gray22: return "Gray22";
    case ProfileKind::Srgb: return "Srgb";
    case ProfileKind::Cmyk: return "Cmyk";
    }
    return "?";
}

Bytes makeProfile(ProfileKind kind)
{
    switch (kind) {
    case ProfileKind::DisplayP3:
        return saveProfile(rgbProfile(kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, srgbCurve()));
    case ProfileKind::AdobeRgb:
        return saveProfile(rgbProfile(kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, gamma(563.0 / 256)));
    case ProfileKind::ProPhoto:
        return saveProfile(
            rgbProfile(kD50, {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, gamma(1.8)));
    case ProfileKind::Gray22: {
        cmsToneCurve* g = gamma(2.2);
        // The profile keeps its own copy of the curve, so it is freed here as rgbProfile does for
        // the colour kinds.
        cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
        cmsFreeToneCurve(g);
        return saveProfile(p);
    }
    case ProfileKind::Srgb: return saveProfile(cmsCreate_sRGBProfile());
    case ProfileKind::Cmyk: return saveProfile(cmykProfile());
    }
    return {};
}

// Six saturated, six moderate, eight neutral and four natural colours make the 24 of kPatches;
// chart indexes the list without a check, so the count must hold. It is built once, on first use,
// and the reference stays valid.
const std::vector<Sample>& rgbPatches()
{
    static const std::vector<Sample> patches = [] {
        std::vector<Sample> p;
        const double full[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
        for (const auto& c : full) p.push_back({c[0], c[1], c[2], 1});  // saturated
        for (const auto& c : full)
            p.push_back({0.25 + c[0] * 0.45, 0.25 + c[1] * 0.45, 0.25 + c[2] * 0.45, 1});  // moderate
        for (int i = 0; i < 8; ++i) p.push_back({i / 7.0, i / 7.0, i / 7.0, 1});           // neutrals
        p.push_back({0.88, 0.67, 0.55, 1});                                                // light skin
        p.push_back({0.59, 0.39, 0.31, 1});                                                // dark skin
        p.push_back({0.39, 0.55, 0.78, 1});                                                // sky
        p.push_back({0.31, 0.43, 0.20, 1});                                                // foliage
        return p;
    }();
    return patches;
}

// Four inks at full and half strength (8), three overprints, three mixtures and ten steps of black
// again make kPatches. The first black step, 0, is bare paper.
const std::vector<Sample>& cmykPatches()
{
    static const std::vector<Sample> patches = [] {
        std::vector<Sample> p;
        for (int i = 0; i < 4; ++i) {
            Sample s{0, 0, 0, 0};
            s[i] = 1;
            p.push_back(s);
            s[i] = 0.5;
            p.push_back(s);
        }
        p.push_back({1, 1, 0, 0}), p.push_back({0, 1, 1, 0}), p.push_back({1, 0, 1, 0});
        p.push_back({0.6, 0.4, 0.4, 0.2}), p.push_back({0.1, 0.4, 0.5, 0}), p.push_back({0.3, 0.1, 0.6, 0.1});
        for (int i = 0; i < 10; ++i) p.push_back({0, 0, 0, i / 9.0});  // neutrals on black
        return p;
    }();
    return patches;
}

Bitmap chart(PixelFormat format)
{
    // Rounded up: 24 patches in rows of 6 give 4 rows, a chart of 96 by 64 pixels.
    const std::uint32_t rows = (kPatches + kColumns - 1) / kColumns;
    Bitmap b = imaging::Bitmap::create(kColumns * kPatch, rows * kPatch, format).value();
    const int channels = imaging::channelCount(format);
    for (std::uint32_t y = 0; y < b.height(); ++y)
        for (std::uint32_t x = 0; x < b.width(); ++x) {
            const unsigned i = (y / kPatch) * kColumns + x / kPatch;
            const Sample& s = rgbPatches()[i];
            for (int c = 0; c < channels; ++c) {
                // Grey ignores the colour list and ramps from 0 to 1 across the patches: patch 12
                // is 12 / 23, stored as 133 in 8 bits.
                const double v = channels == 1 ? i / double(kPatches - 1) : s[std::size_t(c)];
                if (imaging::is16Bit(format))
                    b.rowAs<std::uint16_t>(y)[x * channels + c] = std::uint16_t(v * 65535 + 0.5);
                else
                    b.row(y)[x * channels + c] = std::uint8_t(v * 255 + 0.5);
            }
        }
    return b;
}

// An unsupported container records a test failure and returns no bytes, so the calling test goes
// on.
Bytes withProfile(imaging::Container container, const Bitmap& frame, const Bytes& icc)
{
    switch (container) {
    case imaging::Container::Png: {
        const Bytes png = imaging::encode(container, frame).value();
        return icc.empty() ? png : pngWithProfile(png, icc);
    }
    case imaging::Container::Jpeg: {
        const Bytes jpeg = imaging::encode(container, frame).value();
        return icc.empty() ? jpeg : jpegWithProfile(jpeg, icc);
    }
    case imaging::Container::Tiff: return writeTiff(frame, icc, false);
    case imaging::Container::Webp: return webpWithProfile(frame, icc);
    default: ADD_FAILURE() << "no profiled fixture for this container"; return {};
    }
}

Bytes pngWithCicp(const Bitmap& frame, std::uint8_t primaries, std::uint8_t transfer, const Bytes& icc)
{
    const Bytes png = withProfile(imaging::Container::Png, frame, icc);
    // Both chunks are inserted right after IHDR, so this one, added last, comes before any iCCP.
    // The final 0 is the matrix for RGB and the 1 means full range.
    return pngWithChunk(png, "cICP", Bytes{primaries, transfer, 0, 1});
}

Bytes cmykJpeg(const Bytes& icc, bool inkInverted)
{
    const Bitmap b = cmykChart();
    Bytes inks(b.data(), b.data() + b.byteSize());
    // Samples and marker must agree, so one flag drives both: solid ink, 255, is stored as 0 when
    // the marker is written.
    if (inkInverted)
        for (auto& v : inks) v = std::uint8_t(255 - v);
    // Stored as CMYK, libjpeg writes Adobe's marker, which says the inks are inverted.
    return testsupport::writeJpeg(inks.data(), b.width(), b.height(), JCS_CMYK,
                                  {.stored = JCS_CMYK, .adobe = inkInverted, .icc = icc});
}

Bytes cmykTiff(const Bytes& icc) { return writeTiff(cmykChart(), icc, true); }

Sample patchMean(const Bitmap& frame, unsigned i)
{
    // Skipping 4 pixels on each side leaves pixels 4 to 11 of the 16, away from edges blurred by
    // lossy coding. Patch 13 starts at x = 20, y = 36.
    const std::uint32_t x0 = (i % kColumns) * kPatch + 4, y0 = (i / kColumns) * kPatch + 4;
    Sample sum{0, 0, 0, 0};
    for (std::uint32_t y = y0; y < y0 + 8; ++y)
        for (std::uint32_t x = x0; x < x0 + 8; ++x) {
            const auto p = testsupport::pixelAt(frame, x, y);
            sum[0] += p.r, sum[1] += p.g, sum[2] += p.b;
        }
    // Divides by the 64 pixels summed and by the 16-bit full scale of the samples. The fourth
    // entry is never added to and stays 0.
    for (auto& v : sum) v /= 64 * 65535.0;
    return sum;
}

}  // namespace colourfixtures
