// Checks, by hand, that libavcodec gives the same samples as libde265 on HEIF files:
//   heif-planes FILE...
//   heif-planes --rgb FILE...
// Each file's primary image is decoded by libheif twice, once with each HEVC decoder, in its
// own colour space and chroma (transforms and alpha applied as shown), and every plane is
// compared sample by sample, with the code points the stream gives. Prints one line a file and
// exits non-zero when any file differs. (AV1 files are decoded by dav1d both times.)
// With --rgb: our whole decode (imaging::heif::decode, YCbCr into RGB by imaging/ycbcr.h)
// against libheif's own RGB output, as the largest difference of each channel in steps of
// the file's depth.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "imaging/formats/heif.h"
#include "imaging/formats/heif_hevc.h"

namespace {

// One decode's outcome. An empty error means success and a valid image. The struct has no
// destructor, so whoever receives it must release the image, as main does at the end of each turn
// of its loop.
struct Decoded {
    heif_image* image = nullptr;
    double ms = 0;
    std::string error;
};

// Runs the libheif calls as a chain in which each step is tried if e.code is still zero, so the
// first error is the one reported. A null decoder leaves the choice to libheif.
Decoded decodeWith(const std::vector<char>& file, const char* decoder)
{
    Decoded d;
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    // The context reads straight from the caller's buffer, so file must stay alive and unchanged
    // until the context is freed.
    heif_error e = heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
    if (!e.code) e = heif_context_get_primary_image_handle(context, &handle);
    if (!e.code) {
        heif_decoding_options* options = heif_decoding_options_alloc();
        options->decoder_id = decoder;
        // Without this, samples deeper than 8 bits could be narrowed, and a difference in their
        // low bits would go unseen.
        options->convert_hdr_to_8bit = 0;
        // The clock covers the decode call alone; parsing the container is left out. After a
        // failure before this point ms stays 0.
        const auto start = std::chrono::steady_clock::now();
        e = heif_decode_image(handle, &d.image, heif_colorspace_undefined, heif_chroma_undefined, options);
        d.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        heif_decoding_options_free(options);
    }
    // The text is copied into a std::string before the context is freed, since the message may be
    // held in the context's own storage.
    if (e.code) d.error = e.message ? e.message : "error";
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    return d;
}

// Empty when the two are the same, else what differs first.
std::string compare(const heif_image* a, const heif_image* b)
{
    // Checked first, because comparing planes has no meaning unless both images are laid out
    // alike.
    if (heif_image_get_colorspace(a) != heif_image_get_colorspace(b) ||
        heif_image_get_chroma_format(a) != heif_image_get_chroma_format(b))
        return "colour space or chroma";
    const struct {
        heif_channel channel;
        const char* name;
    } planes[] = {{heif_channel_Y, "Y"}, {heif_channel_Cb, "Cb"}, {heif_channel_Cr, "Cr"}, {heif_channel_Alpha, "A"}};
    for (const auto& [channel, name] : planes) {
        if (heif_image_has_channel(a, channel) != heif_image_has_channel(b, channel))
            return std::string("plane ") + name + " present in one only";
        // Absent from both by now, as Cb and Cr are in a monochrome picture or alpha in an opaque
        // one.
        if (!heif_image_has_channel(a, channel)) continue;
        const int w = heif_image_get_width(a, channel), h = heif_image_get_height(a, channel);
        // The range is the number of bits a sample really uses, not its size in storage: a 10-bit
        // sample stored in 16 bits gives 10.
        const int bits = heif_image_get_bits_per_pixel_range(a, channel);
        if (w != heif_image_get_width(b, channel) || h != heif_image_get_height(b, channel) ||
            bits != heif_image_get_bits_per_pixel_range(b, channel))
            return std::string("plane ") + name + " size or depth";
        // Each image has its own stride, as two decoders may pad their rows differently.
        int sa = 0, sb = 0;
        const std::uint8_t* pa = heif_image_get_plane_readonly(a, channel, &sa);
        const std::uint8_t* pb = heif_image_get_plane_readonly(b, channel, &sb);
        // Samples deeper than 8 bits take two bytes, so a row of 100 samples at 10 bits is 200
        // bytes. The padding up to the stride is left out, because its contents are not part of
        // the picture.
        const std::size_t rowBytes = std::size_t(w) * (bits > 8 ? 2 : 1);
        for (int y = 0; y < h; ++y)
            if (std::memcmp(pa + std::size_t(y) * sa, pb + std::size_t(y) * sb, rowBytes) != 0)
                return std::string("plane ") + name + " row " + std::to_string(y);
    }
    // Both start as null and stay so where an image carries no such profile. Two missing profiles
    // count as equal, one missing as a difference.
    heif_color_profile_nclx *na = nullptr, *nb = nullptr;
    heif_image_get_nclx_color_profile(a, &na);
    heif_image_get_nclx_color_profile(b, &nb);
    const bool same = (!na && !nb) || (na && nb && na->color_primaries == nb->color_primaries &&
                                       na->transfer_characteristics == nb->transfer_characteristics &&
                                       na->matrix_coefficients == nb->matrix_coefficients &&
                                       na->full_range_flag == nb->full_range_flag);
    // Freed after same is worked out, which reads through both pointers.
    heif_nclx_color_profile_free(na);
    heif_nclx_color_profile_free(nb);
    return same ? "" : "code points";
}

// Our RGB against libheif's (decoded with libde265, converted by libheif).
int compareRgb(int argc, char** argv)
{
    std::printf("%-56s %-8s %s\n", "file", "depth", "largest difference R G B A (steps of the depth)");
    // Files start at 2, since argv[1] is the --rgb switch.
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const char* base = std::strrchr(argv[i], '/');
        base = base ? base + 1 : argv[i];
        auto ours = imaging::heif::decode({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                          imaging::DecodeLimits{});
        heif_context* context = heif_context_alloc();
        heif_image_handle* handle = nullptr;
        heif_image* theirs = nullptr;
        heif_error e = heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
        if (!e.code) e = heif_context_get_primary_image_handle(context, &handle);
        const bool alpha = handle && heif_image_handle_has_alpha_channel(handle);
        // The depth of our own bitmap decides which layout is asked of libheif, so that both sides
        // hold samples of the same width.
        const bool deep = ours && imaging::is16Bit(ours->bitmap.format());
        if (!e.code) {
            heif_decoding_options* options = heif_decoding_options_alloc();
            options->decoder_id = nullptr;
            options->convert_hdr_to_8bit = 0;
            // The little-endian layouts are named outright, so the loop below can join the two
            // bytes the same way on any machine.
            const heif_chroma chroma =
                deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                     : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
            e = heif_decode_image(handle, &theirs, heif_colorspace_RGB, chroma, options);
            heif_decoding_options_free(options);
        }
        if (!ours || e.code) {
            std::printf("%-56s %-8s ours %s, libheif %s\n", base, "-", ours ? "ok" : ours.status().message.c_str(),
                        e.code ? e.message : "ok");
        } else {
            const int bits = deep ? heif_image_get_bits_per_pixel_range(theirs, heif_channel_interleaved) : 8;
            const int channels = alpha ? 4 : 3;
            int stride = 0;
            const std::uint8_t* t = heif_image_get_plane_readonly(theirs, heif_channel_interleaved, &stride);
            const imaging::Bitmap& b = ours->bitmap;
            int largest[4] = {};
            // Scales our 16-bit samples to the steps of libheif's depth: at 10 bits the factor is
            // 1023 / 65535, which takes 65535 to 1023. 8-bit samples are compared unscaled.
            const double toDepth = double((1 << bits) - 1) / (deep ? 65535.0 : 255.0);
            for (std::uint32_t y = 0; y < b.height(); ++y)
                for (std::uint32_t x = 0; x < b.width() * std::uint32_t(channels); ++x) {
                    const std::size_t at = std::size_t(y) * std::size_t(stride);
                    // x counts samples, not pixels, so a deep sample starts at byte 2 * x, low
                    // byte first: 0x34 then 0x02 gives 0x0234, or 564.
                    const int their = deep ? (t[at + 2 * x] | t[at + 2 * x + 1] << 8) : t[at + x];
                    const double mine = deep ? b.rowAs<std::uint16_t>(y)[x] * toDepth : b.row(y)[x];
                    // Rounded to the nearest step, so less than half a step counts as none: at 10
                    // bits our 32768 scales to about 511.51, which against 512 gives 0.
                    const int d = int(std::abs(mine - their) + 0.5);
                    largest[x % channels] = std::max(largest[x % channels], d);
                }
            std::printf("%-56s %-8d %d %d %d %s\n", base, bits, largest[0], largest[1], largest[2],
                        alpha ? std::to_string(largest[3]).c_str() : "-");
        }
        heif_image_release(theirs);
        if (handle) heif_image_handle_release(handle);
        heif_context_free(context);
    }
    // This mode measures and gives no verdict: the status is 0 whatever the differences.
    return 0;
}

}  // namespace

// Decodes each file twice with the same call; what changes between the two is the libavcodec
// switch, set off for the reference and on again afterwards.
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--rgb") == 0) return compareRgb(argc, argv);
    imaging::heif::registerHevcDecoder();
    int differing = 0;
    std::printf("%-56s %-10s %9s %9s  %s\n", "file", "verdict", "ours ms", "de265 ms", "detail");
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The refusal count is taken before and after the first decode, so the note on a file
        // concerns that decode and not earlier files or the reference.
        const unsigned refusedBefore = imaging::heif::hevcRefusals();
        Decoded ours = decodeWith(file, nullptr);  // libheif's choice: ours for HEVC, dav1d for AV1
        const bool refused = imaging::heif::hevcRefusals() != refusedBefore;
        imaging::heif::useLibavcodec(false);
        Decoded reference = decodeWith(file, nullptr);  // dav1d both times for AV1
        // Must be on again before the next file, or its first decode would also run without
        // libavcodec and the comparison would prove nothing.
        imaging::heif::useLibavcodec(true);
        std::string verdict = "same", detail;
        // Errors are handled first because compare needs two valid images.
        if (!ours.error.empty() || !reference.error.empty()) {
            // Failing on both sides is agreement and does not count as differing; failing on one
            // side does, whichever it is.
            verdict = ours.error.empty() == reference.error.empty() ? "both-fail" : "DIFFERENT";
            detail = "ours: " + (ours.error.empty() ? std::string("ok") : ours.error) +
                     "; reference: " + (reference.error.empty() ? std::string("ok") : reference.error);
        } else if (detail = compare(ours.image, reference.image); !detail.empty()) {
            verdict = "DIFFERENT";
        }
        // Added after the verdict is settled, since text in detail would otherwise be taken for a
        // difference. A refusal alone leaves the verdict as it was.
        if (refused) detail += " (libavcodec refused it)";
        if (verdict == "DIFFERENT") ++differing;
        const char* base = std::strrchr(argv[i], '/');
        std::printf("%-56s %-10s %9.1f %9.1f  %s\n", base ? base + 1 : argv[i], verdict.c_str(), ours.ms, reference.ms,
                    detail.c_str());
        heif_image_release(ours.image);
        heif_image_release(reference.image);
    }
    return differing ? 1 : 0;
}
