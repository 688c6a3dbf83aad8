#include "support/jpeg_writer.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void throwOnError(j_common_ptr cinfo)
{
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    throw std::runtime_error(message);
}

}  // namespace

imaging::Bytes writeJpeg(const std::uint8_t* pixels, unsigned width, unsigned height, J_COLOR_SPACE in,
                         const JpegSettings& s)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    err.error_exit = throwOnError;
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.in_color_space = in;
    c.input_components = in == JCS_GRAYSCALE ? 1 : in == JCS_CMYK ? 4 : 3;
    try {
        jpeg_set_defaults(&c);
        if (s.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, s.stored);
        jpeg_set_quality(&c, s.quality, TRUE);
        c.comp_info[0].h_samp_factor = s.hSamp;
        c.comp_info[0].v_samp_factor = s.vSamp;
        c.arith_code = s.arithmetic ? TRUE : FALSE;
        c.restart_in_rows = int(s.restartRows);
        if (s.adobe >= 0) c.write_Adobe_marker = s.adobe ? TRUE : FALSE;
        if (s.progressive) jpeg_simple_progression(&c);
        if (s.script) {
            c.scan_info = s.script;
            c.num_scans = s.scans;
        }
        jpeg_start_compress(&c, TRUE);
        for (const imaging::Bytes& a : s.app1) jpeg_write_marker(&c, JPEG_APP0 + 1, a.data(), unsigned(a.size()));
        if (!s.icc.empty()) jpeg_write_icc_profile(&c, s.icc.data(), unsigned(s.icc.size()));
        const std::size_t stride = std::size_t(width) * unsigned(c.input_components);
        while (c.next_scanline < height) {
            JSAMPROW row = const_cast<JSAMPROW>(pixels + c.next_scanline * stride);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
    } catch (...) {
        jpeg_destroy_compress(&c);
        std::free(buffer);
        throw;
    }
    jpeg_destroy_compress(&c);
    imaging::Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace testsupport
