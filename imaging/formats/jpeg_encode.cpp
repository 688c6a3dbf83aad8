// JPEG encoding over libjpeg-turbo. The decoder is in jpeg_decode.cpp.
#include "imaging/formats/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include "imaging/formats/jpeg_errors.h"
// After jpeglib.h: which messages exist depends on its configuration.
#include <jerror.h>

#include "imaging/support/huge_pages.h"

namespace imaging::jpeg {

using detail::ErrorManager;
using detail::installErrorManager;

namespace {

// The compressed file grows in a vector we own, so a failed encode leaks nothing and the
// finished file needs no extra copy.
struct Destination {
    jpeg_destination_mgr pub;
    Bytes* out;
    std::size_t initial;
};

void startOutput(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    bool ok = true;
    try {
        resizeLarge(*d->out, d->initial);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

boolean growOutput(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    const std::size_t used = d->out->size();  // the library only calls this when the buffer is full
    bool ok = true;
    try {
        resizeLarge(*d->out, used * 2);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void finishOutput(j_compress_ptr cinfo)
{
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    Destination dest{};
    bool created = false;
    Bytes out;

    ~Encoder()
    {
        if (created) jpeg_destroy_compress(&cinfo);
    }

    Status run(const Bitmap& frame);
};

Status Encoder::run(const Bitmap& frame)
{
    const bool gray = frame.format() == PixelFormat::Gray8;
    cinfo.err = &err.pub;
    installErrorManager(err);
    if (setjmp(err.jump)) return encodeFailed(err.message);

    jpeg_create_compress(&cinfo);
    created = true;
    // Quality 90 at 4:2:0 lands near 0.3 bytes a pixel on photographs; half a byte leaves
    // room for noisy ones, and a wrong guess costs one doubling.
    const std::size_t pixels = std::size_t(frame.width()) * frame.height();
    dest.out = &out;
    dest.initial = (gray ? pixels / 3 : pixels / 2) + 4096;
    dest.pub.init_destination = startOutput;
    dest.pub.empty_output_buffer = growOutput;
    dest.pub.term_destination = finishOutput;
    cinfo.dest = &dest.pub;

    cinfo.image_width = frame.width();
    cinfo.image_height = frame.height();
    cinfo.input_components = gray ? 1 : 3;
    cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr with 2 × 2 luma sampling (4:2:0), baseline, JFIF header
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Optimised Huffman tables save little on photographs and cost a second pass over a
    // whole-image buffer (bench/NOTES.md): not worth it.
    cinfo.optimize_coding = FALSE;
    cinfo.dct_method = JDCT_ISLOW;

    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The library reads the rows and never writes them.
        JSAMPROW rowsIn[16];
        JDIMENSION n = 0;
        for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
            rowsIn[n] = const_cast<JSAMPROW>(frame.row(cinfo.next_scanline + n));
        jpeg_write_scanlines(&cinfo, rowsIn, n);
    }
    jpeg_finish_compress(&cinfo);
    return {};
}

}  // namespace

FormatSet acceptedFormats() { return {PixelFormat::Gray8, PixelFormat::Rgb8}; }

Result<Bytes> encode(const Bitmap& frame)
{
    if (frame.empty()) return encodeFailed("empty frame");
    if (frame.format() != PixelFormat::Gray8 && frame.format() != PixelFormat::Rgb8)
        return unsupported("Gray8 or Rgb8 frames only");
    Encoder e;
    Status s = e.run(frame);
    if (!s.ok()) return s;
    return std::move(e.out);
}

}  // namespace imaging::jpeg
