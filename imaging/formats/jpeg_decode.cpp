// JPEG decoding over libjpeg-turbo, and its check. The encoder is in jpeg_encode.cpp.
#include "imaging/formats/jpeg.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/formats/jpeg_errors.h"
// After jpeglib.h: which messages exist depends on its configuration.
#include <jerror.h>

#include "imaging/colour.h"
#include "imaging/orientation.h"

namespace imaging::jpeg {

using detail::ErrorManager;
using detail::installErrorManager;

namespace {

// No encoder writes anywhere near this many scans (ten or so is usual); a hostile progressive
// file can hold thousands of tiny ones, each costing a pass over the whole coefficient buffer.
constexpr int kMaxScans = 500;

void onProgress(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        err->code = StatusCode::Unsupported;
        std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

// Bytes of the whole-image coefficient buffer a progressive decode keeps (one 8 × 8 block of
// 16-bit coefficients per block, padded to whole MCUs as the library allocates it).
std::uint64_t coefficientBytes(const jpeg_decompress_struct& cinfo)
{
    std::uint64_t total = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        const std::uint64_t h = std::uint64_t(c.h_samp_factor), v = std::uint64_t(c.v_samp_factor);
        const std::uint64_t w = (c.width_in_blocks + h - 1) / h * h;
        const std::uint64_t rows = (c.height_in_blocks + v - 1) / v * v;
        total += w * rows * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

bool startsWith(const jpeg_saved_marker_ptr m, const char* tag, unsigned length)
{
    return m->data_length >= length && std::memcmp(m->data, tag, length) == 0;
}

int exifOrientation(const jpeg_decompress_struct& cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        // "Exif" and two zero bytes, then a TIFF structure; XMP shares APP1 and is skipped.
        if (m->marker != JPEG_APP0 + 1 || !startsWith(m, "Exif\0\0", 6)) continue;
        return readTiffOrientation(ByteView(m->data + 6, m->data_length - 6));
    }
    return 1;
}

struct Decoder {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    bool created = false;
    bool checkOnly = false;  // check(): the verdict only, no frame
    Frame frame;
    std::vector<JSAMPROW> rows;
    std::vector<JSAMPLE> cmyk;
    std::unique_ptr<colour::CmykToSrgb> cmykProfile;  // CMYK through its profile when it has one
    std::vector<JSAMPLE> scaledRow;

    ~Decoder()
    {
        if (created) jpeg_destroy_decompress(&cinfo);
    }

    Status allocate(PixelFormat format, const DecodeLimits& limits)
    {
        auto made = Bitmap::create(cinfo.output_width, cinfo.output_height, format, limits);
        if (!made) return made.status();
        frame.bitmap = std::move(made).value();
        try {
            rows.resize(cinfo.output_height);
            if (format == PixelFormat::Rgb8 && cinfo.out_color_space == JCS_CMYK)
                cmyk.resize(std::size_t(cinfo.output_width) * 4);
        } catch (const std::bad_alloc&) {
            return outOfMemory("row table allocation failed");
        }
        for (std::uint32_t y = 0; y < cinfo.output_height; ++y) rows[y] = frame.bitmap.row(y);
        return {};
    }

    Status run(ByteView bytes, const DecodeLimits& limits);
    Status readProfile();
    Status readScaled();
    void readRows();
    void readCmykRows();
};

// The profile's chunks joined in sequence order; chunks that are missing or out of order
// leave no profile (the library warns, which we let pass). A CMYK profile is used here, on
// the inks; any other travels with the frame.
Status Decoder::readProfile()
{
    JOCTET* data = nullptr;
    unsigned int length = 0;
    if (!jpeg_read_icc_profile(&cinfo, &data, &length) || !data) return {};
    std::unique_ptr<JOCTET, decltype(&std::free)> owned(data, &std::free);
    try {
        if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK)
            cmykProfile = colour::CmykToSrgb::create(ByteView(data, length), cinfo.saw_Adobe_marker);
        else
            frame.colour.icc.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return outOfMemory("no memory for the ICC profile");
    }
    return {};
}

Status Decoder::run(ByteView bytes, const DecodeLimits& limits)
{
    cinfo.err = &err.pub;
    installErrorManager(err);
    if (setjmp(err.jump)) return Status::error(err.code, err.message);

    jpeg_create_decompress(&cinfo);
    created = true;
    progress.progress_monitor = onProgress;
    cinfo.progress = &progress;
    // A backstop for the library's own full-image buffers; a larger request fails as TooLarge.
    const std::uint64_t cap = std::uint64_t(limits.maxBytes) + (std::uint64_t{64} << 20);
    cinfo.mem->max_memory_to_use = cap > std::uint64_t(LONG_MAX) ? LONG_MAX : long(cap);

    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);  // the ICC profile, in chunks
    jpeg_read_header(&cinfo, TRUE);
    if (Status s = readProfile(); !s.ok()) return s;

    PixelFormat format;
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        format = PixelFormat::Gray8;
        break;
    case JCS_YCbCr:
    case JCS_RGB:
        cinfo.out_color_space = JCS_EXT_RGB;
        format = PixelFormat::Rgb8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo.out_color_space = JCS_CMYK;
        format = PixelFormat::Rgb8;
        break;
    default: return unsupported("colour space not handled");
    }

    jpeg_calc_output_dimensions(&cinfo);
    if (!limits.allows(cinfo.output_width, cinfo.output_height, bytesPerPixel(format)))
        return tooLarge("frame size out of bounds");
    // Files of several scans are first read whole into a buffer of coefficients. The first scan
    // holding fewer than all components is how the library tells a sequential one of them.
    const bool multiScan = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
    if (multiScan && coefficientBytes(cinfo) > limits.maxBytes) return tooLarge("coefficient buffer out of bounds");
    if (checkOnly) return readScaled();
    frame.orientation = std::uint8_t(exifOrientation(cinfo));
    if (Status s = allocate(format, limits); !s.ok()) return s;

    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != frame.bitmap.width() || cinfo.output_height != frame.bitmap.height() ||
        cinfo.output_components != channelCount(format) + (cmyk.empty() ? 0 : 1))
        return corrupt("output does not match its header");
    if (cmyk.empty())
        readRows();
    else
        readCmykRows();
    // No jpeg_finish_decompress: whatever follows the last scan (trailers, padding) is not ours to judge.
    return {};
}

// The same reading at an eighth of the size, for check(). The entropy decoder still walks every
// coefficient of every block (it must, to find where the next one starts), so the same damage
// stops it with the same message; only the inverse transforms, upsampling and colour
// conversion shrink. jpeg_read_coefficients() would skip those too, but it reads on to the
// end-of-image marker, which the full decode of a file of one scan never looks for.
Status Decoder::readScaled()
{
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    try {
        scaledRow.resize(std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components));
    } catch (const std::bad_alloc&) {
        return outOfMemory("row allocation failed");
    }
    jpeg_start_decompress(&cinfo);
    JSAMPROW row = scaledRow.data();
    while (cinfo.output_scanline < cinfo.output_height)
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
    return {};
}

void Decoder::readRows()
{
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION done = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, rows.data() + done, cinfo.output_height - done) == 0)
            ERREXIT(&cinfo, JERR_INPUT_EOF);  // a memory source never suspends; guard the loop anyway
    }
}

// Four-component files are CMYK (or YCCK, which the library turns into CMYK). Files with an
// Adobe marker store the inks inverted (255: no ink), as Photoshop writes them.
void Decoder::readCmykRows()
{
    const bool inverted = cinfo.saw_Adobe_marker;
    JSAMPROW in = cmyk.data();
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* out = rows[cinfo.output_scanline];
        if (jpeg_read_scanlines(&cinfo, &in, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
        if (cmykProfile)
            cmykProfile->convert(in, out, cinfo.output_width);
        else
            colour::cmykWithoutProfile(in, out, cinfo.output_width, inverted);
    }
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return corrupt("not a JPEG file");
    Decoder d;
    Status s = d.run(bytes, limits);
    if (!s.ok()) return s;
    return std::move(d.frame);
}

Status check(ByteView bytes, const DecodeLimits& limits)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return corrupt("not a JPEG file");
    Decoder d;
    d.checkOnly = true;
    return d.run(bytes, limits);
}

}  // namespace imaging::jpeg
