#include "imaging/formats/heif.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <libheif/heif.h>

#include "imaging/decode_in_child.h"
#include "imaging/formats/heif_boxes.h"
#include "imaging/formats/heif_hevc.h"
#include "imaging/ycbcr.h"

namespace imaging::heif {

namespace {

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(const heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct NclxDeleter {
    void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
using Handle = std::unique_ptr<const heif_image_handle, HandleDeleter>;

Status statusFor(const heif_error& e)
{
    switch (e.code) {
    case heif_error_Memory_allocation_error: return outOfMemory("out of memory");
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Plugin_loading_error: return unsupported(e.message ? e.message : "unsupported feature");
    default: return corrupt(e.message ? e.message : "damaged file");
    }
}

// Whether libheif 1.15 converts the matrix these code points name, or one it does not know,
// into RGB as another: YCgCo (8), which it takes for BT.601, and any matrix it rejects as
// unknown (YCgCo-Re and YCgCo-Ro, 16 and 17, of libavif's lossless mode among them), whose
// pictures came out green and magenta. Such a file is refused, never guessed at. (libheif
// hands out no planes as coded: it converts those too.)
bool convertedAsAnother(const heif_error& e, const heif_color_profile_nclx* nclx)
{
    if (e.code == heif_error_Invalid_input && e.subcode == heif_suberror_Unknown_NCLX_matrix_coefficients) return true;
    return e.code == heif_error_Ok && nclx && nclx->matrix_coefficients == heif_matrix_coefficients_YCgCo;
}

constexpr const char* kMatrixRefused = "colour matrix that libheif converts wrongly (YCgCo or unknown)";

// What the container says about the primary image, read without decoding any pixels.
struct Primary {
    std::unique_ptr<heif_context, ContextDeleter> context;
    Handle handle;
    std::uint32_t width = 0, height = 0;  // after the container's rotation and cropping
    PixelFormat format = PixelFormat::Rgb8;
    ColourInfo colour;
};

Result<Primary> open(ByteView bytes, const DecodeLimits& limits, unsigned threads)
{
    Primary p;
    p.context.reset(heif_context_alloc());
    if (!p.context) return outOfMemory("out of memory");
    // libheif's own bound on a side of any image (grid and tiles included); the area is checked
    // against the pixel and byte limits below, once the primary image's size is known.
    heif_context_set_maximum_image_size_limit(p.context.get(), int(std::min<std::uint64_t>(limits.maxPixels, INT_MAX)));
    heif_context_set_max_decoding_threads(p.context.get(), int(threads));
    if (heif_error e = heif_context_read_from_memory_without_copy(p.context.get(), bytes.data(), bytes.size(), nullptr);
        e.code)
        return statusFor(e);
    heif_image_handle* handle = nullptr;
    if (heif_error e = heif_context_get_primary_image_handle(p.context.get(), &handle); e.code) return statusFor(e);
    p.handle.reset(handle);

    const int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
    if (w <= 0 || h <= 0) return corrupt("image without a size");
    p.width = std::uint32_t(w);
    p.height = std::uint32_t(h);
    const bool alpha = heif_image_handle_has_alpha_channel(handle);
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle) > 8 ||
                      heif_image_handle_get_chroma_bits_per_pixel(handle) > 8;
    p.format =
        deep ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16) : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
    if (!limits.allows(p.width, p.height, bytesPerPixel(p.format))) return tooLarge("image too large");

    // The colours as the file states them; both an ICC profile and code points may be present.
    if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
        p.colour.icc.resize(size);
        if (heif_image_handle_get_raw_color_profile(handle, p.colour.icc.data()).code) p.colour.icc.clear();
    }
    heif_color_profile_nclx* nclx = nullptr;
    const heif_error e = heif_image_handle_get_nclx_color_profile(handle, &nclx);
    const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> owned(nclx);  // given even with an error
    if (convertedAsAnother(e, nclx)) return unsupported(kMatrixRefused);
    if (e.code == heif_error_Ok && nclx)
        p.colour.cicp =
            ColourInfo::Cicp{std::uint8_t(nclx->color_primaries), std::uint8_t(nclx->transfer_characteristics),
                             std::uint8_t(nclx->matrix_coefficients), nclx->full_range_flag != 0};
    return p;
}

// Decodes the primary image and writes it into out (rows of width × bytesPerPixel(format)
// bytes) at the size open() found, with the decoder libheif chooses. Code points that only the coded stream holds (HEVC's VUI) go to streamCicp.
Status decodeAs(const Primary& p, PixelFormat format, std::uint8_t* out, std::optional<ColourInfo::Cicp>& streamCicp)
{
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return outOfMemory("out of memory");
    options->ignore_transformations = 0;  // irot, imir and clap belong to the image as shown
    options->convert_hdr_to_8bit = 0;

    const bool deep = is16Bit(format), alpha = hasAlphaChannel(format);
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* raw = nullptr;
    if (heif_error e = heif_decode_image(p.handle.get(), &raw, heif_colorspace_RGB, chroma, options.get()); e.code)
        return statusFor(e);
    const std::unique_ptr<const heif_image, ImageDeleter> image(raw);
    heif_color_profile_nclx* nclx = nullptr;
    const heif_error e = heif_image_get_nclx_color_profile(raw, &nclx);
    const std::unique_ptr<heif_color_profile_nclx, NclxDeleter> owned(nclx);
    // Code points of the coded stream count where the container has none.
    if (!p.colour.cicp && convertedAsAnother(e, nclx)) return unsupported(kMatrixRefused);
    if (e.code == heif_error_Ok && nclx)
        streamCicp = ColourInfo::Cicp{std::uint8_t(nclx->color_primaries), std::uint8_t(nclx->transfer_characteristics),
                                      std::uint8_t(nclx->matrix_coefficients), nclx->full_range_flag != 0};
    if (std::uint32_t(heif_image_get_primary_width(raw)) != p.width ||
        std::uint32_t(heif_image_get_primary_height(raw)) != p.height)
        return corrupt("decoded image differs in size from its header");
    int rowBytes = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &rowBytes);
    const std::size_t width = std::size_t(p.width) * bytesPerPixel(format), stride = width;
    if (!pixels || rowBytes <= 0 || std::size_t(rowBytes) < width) return corrupt("decoder gave no pixels");

    if (!deep) {
        for (std::uint32_t y = 0; y < p.height; ++y)
            std::memcpy(out + y * stride, pixels + std::size_t(y) * std::size_t(rowBytes), width);
        return {};
    }
    // 10- and 12-bit samples come right-aligned in 16; spread them over the full 16-bit range
    // by repeating their top bits below them, so that full scale stays full scale.
    const int bits = heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved);
    if (bits <= 8 || bits > 16) return unsupported("unexpected sample depth");
    const unsigned up = unsigned(16 - bits), down = unsigned(bits) - up;
    const std::size_t samples = std::size_t(p.width) * std::size_t(channelCount(format));
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* src = pixels + std::size_t(y) * std::size_t(rowBytes);
        auto* dst = reinterpret_cast<std::uint16_t*>(out + y * stride);
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned v = unsigned(src[2 * i] | src[2 * i + 1] << 8) & ((1u << bits) - 1);
            dst[i] = std::uint16_t(up == 0 ? v : (v << up) | (v >> down));
        }
    }
    return {};
}

// Decodes the primary image in its own colour space and chroma, so that libheif converts
// nothing, and turns it into RGB in one pass of our own (imaging/ycbcr.h): libheif 1.15's
// conversion took more time than the decode. Sets done to false, writing nothing, for a
// picture this path does not take (chroma not known beforehand, a matrix of its own, mixed
// depths), which then goes through libheif's conversion instead.
Status decodeNative(const Primary& p, ByteView file, std::uint8_t* out, unsigned threads,
                    std::optional<ColourInfo::Cicp>& streamCicp, bool& done)
{
    done = false;
    // libheif 1.15 takes "undefined" for RGB, so the layout is asked for by name.
    heif_colorspace space = heif_colorspace_YCbCr;
    heif_chroma chroma = heif_chroma_420;
    switch (codedChroma(file)) {
    case CodedChroma::Unknown: return {};
    case CodedChroma::Monochrome: space = heif_colorspace_monochrome, chroma = heif_chroma_monochrome; break;
    case CodedChroma::C420: break;
    case CodedChroma::C422: chroma = heif_chroma_422; break;
    case CodedChroma::C444: chroma = heif_chroma_444; break;
    }
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return outOfMemory("out of memory");
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 0;
    forgetStreamCicp();
    heif_image* raw = nullptr;
    if (heif_error e = heif_decode_image(p.handle.get(), &raw, space, chroma, options.get()); e.code)
        return statusFor(e);
    const std::unique_ptr<const heif_image, ImageDeleter> image(raw);
    // libheif hands such a picture out without code points: the container's count, else the
    // HEVC stream's as the decoder saw them.
    streamCicp = heif::streamCicp();
    const std::optional<ColourInfo::Cicp> cicp = p.colour.cicp ? p.colour.cicp : streamCicp;
    if (!cicp) return {};
    if (cicp->matrix == heif_matrix_coefficients_YCgCo) return unsupported(kMatrixRefused);
    // libheif 1.15 gives YCbCr at full range whatever the file's range: it widens limited
    // samples itself on the way out (as it does before its own conversion).
    const std::optional<YcbcrCoding> coding = ycbcrCoding(cicp->matrix, true);
    const bool grey = space == heif_colorspace_monochrome;
    if (!coding || heif_image_get_colorspace(raw) != space || heif_image_get_chroma_format(raw) != chroma) return {};

    YcbcrPlanes in;
    in.width = p.width;
    in.height = p.height;
    in.bits = heif_image_get_bits_per_pixel_range(raw, heif_channel_Y);
    in.chromaShiftX = chroma == heif_chroma_420 || chroma == heif_chroma_422;
    in.chromaShiftY = chroma == heif_chroma_420;
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
        const unsigned sx = c ? in.chromaShiftX : 0, sy = c ? in.chromaShiftY : 0;
        int stride = 0;
        in.plane[c] = heif_image_get_plane_readonly(raw, channels[c], &stride);
        in.stride[c] = stride;
        if (!in.plane[c] || heif_image_get_bits_per_pixel_range(raw, channels[c]) != in.bits ||
            std::uint32_t(heif_image_get_width(raw, channels[c])) < (p.width + sx) >> sx ||
            std::uint32_t(heif_image_get_height(raw, channels[c])) < (p.height + sy) >> sy)
            return {};
    }
    if (in.bits < 8 || in.bits > 16 || std::uint32_t(heif_image_get_width(raw, heif_channel_Y)) != p.width ||
        std::uint32_t(heif_image_get_height(raw, heif_channel_Y)) != p.height)
        return {};
    if (hasAlphaChannel(p.format) && heif_image_has_channel(raw, heif_channel_Alpha)) {
        int stride = 0;
        in.alpha = heif_image_get_plane_readonly(raw, heif_channel_Alpha, &stride);
        in.alphaStride = stride;
        in.alphaBits = heif_image_get_bits_per_pixel_range(raw, heif_channel_Alpha);
        if (!in.alpha || in.alphaBits < 1 || in.alphaBits > 16 ||
            std::uint32_t(heif_image_get_width(raw, heif_channel_Alpha)) < p.width ||
            std::uint32_t(heif_image_get_height(raw, heif_channel_Alpha)) < p.height)
            return {};
    }
    ycbcrToRgb(in, *coding, p.format, out, threads);
    done = true;
    return {};
}

// What the child hands back after the pixels: the code points of the coded stream.
struct StreamCicp {
    bool present = false;
    ColourInfo::Cicp cicp;
};

// In the child: the file opened again under the caller's limits (the header), its pixels
// into output, the code points of the coded stream after them.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned threads)
{
    DecodeLimits limits;
    if (!readBytes(header, limits)) return corrupt("no limits given");
    auto opened = open(file, limits, threads);
    if (!opened) return opened.status();
    const Primary& p = opened.value();
    const std::size_t frameBytes = std::size_t(p.width) * p.height * bytesPerPixel(p.format);
    if (output.size() != frameBytes + sizeof(StreamCicp)) return corrupt("image differs from its header");
    std::optional<ColourInfo::Cicp> cicp;
    // libheif's choice of decoder: libavcodec for HEVC, dav1d for AV1 (a file of generic
    // brands may hold either); a stream libavcodec refuses goes to libde265.
    registerHevcDecoder();
    const unsigned refusedBefore = hevcRefusals();
    auto decode = [&] {
        bool done = false;
        Status s = decodeNative(p, file, output.data(), threads, cicp, done);
        return s.ok() && !done ? decodeAs(p, p.format, output.data(), cicp) : s;
    };
    Status s = decode();
    if (!s.ok() && hevcRefusals() != refusedBefore) {
        useLibavcodec(false);
        s = decode();
        useLibavcodec(true);
    }
    if (!s.ok()) return s;
    const StreamCicp found{cicp.has_value(), cicp.value_or(ColourInfo::Cicp{})};
    std::memcpy(output.data() + frameBytes, &found, sizeof found);
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // Grid tiles are decoded on the cores the file may use.
    const unsigned threads = limits.cores();
    auto opened = open(bytes, limits, threads);
    if (!opened) return opened.status();
    const Primary& p = opened.value();

    // libde265 and libheif's handling of HEVC images have a long record of memory-safety
    // faults on hostile files, so the pixels are decoded in a child process.
    // A healthy decode takes well under a second per megapixel: 10 s plus a second for every
    // 8 megapixels. The child may allocate four times the frame (the decoder's planes, its
    // colour conversion and reference pictures) plus 512 MiB for the libraries' own state.
    const std::size_t frameBytes = std::size_t(p.width) * p.height * bytesPerPixel(p.format);
    const std::uint64_t pixels = std::uint64_t(p.width) * p.height;
    registerHevcDecoder();  // here, so that each child inherits libavcodec loaded
    const ChildLimits bounds{std::chrono::seconds(10) + std::chrono::seconds(pixels >> 23),
                             4 * frameBytes + (std::size_t{512} << 20)};
    Frame frame;
    const Status s = decodeInChild(pixelsInChild, bytesOf(limits), bytes, frameBytes + sizeof(StreamCicp), bounds,
                                   threads, [&](std::span<std::uint8_t> out) -> Status {
                                       StreamCicp found;
                                       std::memcpy(&found, out.data() + frameBytes, sizeof found);
                                       auto made = Bitmap::create(p.width, p.height, p.format, limits);
                                       if (!made) return made.status();
                                       frame.bitmap = std::move(made).value();
                                       moveOut(out.first(frameBytes), frame.bitmap.data());
                                       frame.colour = std::move(opened->colour);
                                       if (!frame.colour.cicp && found.present) frame.colour.cicp = found.cicp;
                                       return {};
                                   });
    if (!s.ok()) return s;
    return frame;
}

}  // namespace imaging::heif

namespace imaging::avif {

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // AV1 goes to the child process too: dav1d itself has a good record, but libheif's glue
    // around it leaks on damaged files (found by fuzzing), and the container parsing and
    // colour conversion it shares with HEIF are the same code either way. The price is a fork
    // and one copy of the frame.
    return heif::decode(bytes, limits);
}

}  // namespace imaging::avif
