#include "imaging/formats/jpeg2000.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <openjpeg.h>

#include "imaging/colour.h"
#include "imaging/decode_in_child.h"
#include "imaging/formats/jpeg2000_samples.h"

namespace imaging::jpeg2000 {

namespace {

// The bytes of the file as OpenJPEG's stream reads them.
struct Reader {
    ByteView bytes;
    std::size_t at = 0;
};

OPJ_SIZE_T readFromFile(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto& r = *static_cast<Reader*>(user);
    const std::size_t n = std::min<std::size_t>(count, r.bytes.size() - r.at);
    if (n == 0) return OPJ_SIZE_T(-1);  // the end
    std::memcpy(buffer, r.bytes.data() + r.at, n);
    r.at += n;
    return n;
}

OPJ_OFF_T skipBytes(OPJ_OFF_T count, void* user)
{
    auto& r = *static_cast<Reader*>(user);
    if (count < 0 || std::uint64_t(count) > r.bytes.size() - r.at) return -1;
    r.at += std::size_t(count);
    return count;
}

OPJ_BOOL seekTo(OPJ_OFF_T at, void* user)
{
    auto& r = *static_cast<Reader*>(user);
    if (at < 0 || std::uint64_t(at) > r.bytes.size()) return OPJ_FALSE;
    r.at = std::size_t(at);
    return OPJ_TRUE;
}

void quiet(const char*, void*) {}
// OpenJPEG's last error, for the failure's message.
void keepError(const char* message, void* user)
{
    auto& kept = *static_cast<std::array<char, 120>*>(user);
    std::strncpy(kept.data(), message, kept.size() - 1);
    if (char* end = std::strchr(kept.data(), '\n')) *end = 0;
}

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// OpenJPEG over the file, its header read: in a child process only.
struct Opened {
    Reader reader;
    std::array<char, 120> error{};
    std::unique_ptr<opj_codec_t, CodecDeleter> codec;
    std::unique_ptr<opj_stream_t, StreamDeleter> stream;
    std::unique_ptr<opj_image_t, ImageDeleter> image;

    Status failed(const char* what) const
    {
        return corrupt(error[0] ? std::string(what) + ": " + error.data() : std::string(what));
    }
};

constexpr std::string_view kCodestream{"\xff\x4f\xff\x51", 4};

Status open(ByteView file, unsigned threads, Opened& o)
{
    o.reader.bytes = file;
    const bool bare = file.size() >= 4 && std::memcmp(file.data(), kCodestream.data(), 4) == 0;
    o.codec.reset(opj_create_decompress(bare ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!o.codec) return outOfMemory("out of memory");
    opj_set_info_handler(o.codec.get(), quiet, nullptr);
    opj_set_warning_handler(o.codec.get(), quiet, nullptr);
    opj_set_error_handler(o.codec.get(), keepError, &o.error);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(o.codec.get(), &parameters)) return o.failed("decoder not set up");
    // A codestream cut short fails instead of giving a picture with its end missing.
    opj_decoder_set_strict_mode(o.codec.get(), OPJ_TRUE);
    opj_codec_set_threads(o.codec.get(), int(threads));
    o.stream.reset(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!o.stream) return outOfMemory("out of memory");
    opj_stream_set_user_data(o.stream.get(), &o.reader, nullptr);
    opj_stream_set_user_data_length(o.stream.get(), file.size());
    opj_stream_set_read_function(o.stream.get(), readFromFile);
    opj_stream_set_skip_function(o.stream.get(), skipBytes);
    opj_stream_set_seek_function(o.stream.get(), seekTo);
    opj_image_t* image = nullptr;
    const bool read = opj_read_header(o.stream.get(), o.codec.get(), &image);
    o.image.reset(image);
    if (!read || !image) return o.failed("damaged header");
    if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->numcomps == 0)
        return corrupt("image without a size");
    return {};
}

// What the header says: the size of the shared memory for the pixels.
struct Probe {
    std::uint32_t width = 0, height = 0, components = 0, iccBytes = 0;
};

// What the decode gives, in front of its pixels; its ICC profile follows them.
struct Decoded {
    std::uint32_t width = 0, height = 0, iccBytes = 0;
    Model model = Model::Rgb;
    std::uint8_t channels = 0;  // as written: CMYK as four inks
    bool alpha = false, sixteenBits = false;
};
static_assert(sizeof(Decoded) % 8 == 0);

// The widest pixel written: CMYK and alpha at 16 bits. ICC profiles are kept up to 4 MiB.
constexpr std::size_t kMostPixelBytes = 10;
constexpr std::size_t kMostIccBytes = std::size_t{4} << 20;

// OpenJPEG runs its tile decoding on two threads, as many as this machine class has cores.
constexpr unsigned kThreads = 2;

Status probeInChild(ByteView, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    Opened o;
    if (Status s = open(file, 1, o); !s.ok()) return s;
    const opj_image_t& image = *o.image;
    const Probe probe{image.x1 - image.x0, image.y1 - image.y0, image.numcomps, image.icc_profile_len};
    std::memcpy(output.data(), &probe, sizeof probe);
    return {};
}

Space spaceOf(OPJ_COLOR_SPACE space)
{
    switch (space) {
    case OPJ_CLRSPC_SRGB: return Space::Srgb;
    case OPJ_CLRSPC_GRAY: return Space::Grey;
    case OPJ_CLRSPC_SYCC: return Space::Sycc;
    case OPJ_CLRSPC_EYCC: return Space::Eycc;
    case OPJ_CLRSPC_CMYK: return Space::Cmyk;
    default: return Space::Unspecified;
    }
}

Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned threads)
{
    Probe probe;
    if (!readBytes(header, probe)) return corrupt("no size given");
    Opened o;
    if (Status s = open(file, threads, o); !s.ok()) return s;
    if (!opj_decode(o.codec.get(), o.stream.get(), o.image.get()) || !opj_end_decompress(o.codec.get(), o.stream.get()))
        return o.failed("damaged image data");
    const opj_image_t& image = *o.image;
    if (image.x1 - image.x0 != probe.width || image.y1 - image.y0 != probe.height)
        return corrupt("image differs from its header");
    // OpenJPEG hands an L*a*b* colour box on as a profile without a length.
    if (image.icc_profile_buf && image.icc_profile_len == 0) return unsupported("L*a*b* pictures are not read");

    std::vector<Plane> planes;
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i) {
        const opj_image_comp_t& c = image.comps[i];
        // The channel definition's type: 1 opacity, 2 premultiplied opacity (taken as straight); 0
        // colour, and 65535 unspecified, which OpenJPEG's encoder gives a fourth ink.
        const bool opacity = c.alpha == 1 || c.alpha == 2;
        planes.push_back(Plane{c.data, c.w, c.h, c.dx, c.dy, c.x0, c.y0, c.prec, c.sgnd != 0, opacity});
    }
    auto layout = chooseLayout(spaceOf(image.color_space), planes);
    if (!layout) return layout.status();
    const Grid grid = gridOf(layout.value(), planes);
    const std::size_t bytes =
        std::size_t(grid.width) * grid.height * layout->channels() * (layout->sixteenBits ? 2 : 1);
    const std::size_t icc = image.icc_profile_len <= kMostIccBytes ? image.icc_profile_len : 0;
    if (grid.width > probe.width || grid.height > probe.height || output.size() < sizeof(Decoded) + bytes + icc)
        return corrupt("image differs from its header");
    interleave(layout.value(), planes, grid, output.data() + sizeof(Decoded));
    if (icc) std::memcpy(output.data() + output.size() - icc, image.icc_profile_buf, icc);
    const Decoded decoded{
        grid.width,         grid.height,        std::uint32_t(icc), layout->model, std::uint8_t(layout->channels()),
        layout->alpha >= 0, layout->sixteenBits};
    std::memcpy(output.data(), &decoded, sizeof decoded);
    return {};
}

// CMYK inks (0: none) into RGB, through the profile when it is a CMYK one that Little CMS can
// use, by the plain ink model otherwise; alpha carried over.
template <class T>
void inksToRgb(const T* inks, T* rgb, std::uint32_t width, std::uint32_t height, bool alpha, ByteView icc)
{
    constexpr std::uint32_t top = sizeof(T) == 2 ? 65535 : 255;
    const unsigned in = alpha ? 5 : 4, outChannels = alpha ? 4 : 3;
    const auto profile = colour::CmykToSrgb::create(icc, false, alpha ? 1 : 0, sizeof(T) == 2);
    std::vector<T> row(profile ? std::size_t(width) * 3 : 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const T* src = inks + std::size_t(y) * width * in;
        T* dst = rgb + std::size_t(y) * width * outChannels;
        if (profile) profile->convert(src, row.data(), width);
        for (std::uint32_t x = 0; x < width; ++x, src += in, dst += outChannels) {
            for (unsigned k = 0; k < 3; ++k)
                dst[k] = profile ? row[3 * std::size_t(x) + k] : T(colour::inkLight(top - src[k], top - src[3], top));
            if (alpha) dst[3] = src[4];
        }
    }
}

Result<Frame> frameOf(std::span<std::uint8_t> out, const DecodeLimits& limits)
{
    Decoded d;
    std::memcpy(&d, out.data(), sizeof d);
    const PixelFormat format = d.model == Model::Grey
                                   ? (d.sixteenBits ? (d.alpha ? PixelFormat::GrayA16 : PixelFormat::Gray16)
                                                    : (d.alpha ? PixelFormat::GrayA8 : PixelFormat::Gray8))
                                   : (d.sixteenBits ? (d.alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16)
                                                    : (d.alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8));
    auto made = Bitmap::create(d.width, d.height, format, limits);
    if (!made) return made.status();
    Frame frame;
    frame.bitmap = std::move(made).value();
    const ByteView icc(out.data() + out.size() - d.iccBytes, d.iccBytes);
    std::uint8_t* pixels = out.data() + sizeof(Decoded);
    if (d.model == Model::Cmyk) {
        if (d.sixteenBits)
            inksToRgb(reinterpret_cast<const std::uint16_t*>(pixels), frame.bitmap.rowAs<std::uint16_t>(0), d.width,
                      d.height, d.alpha, icc);
        else
            inksToRgb(pixels, frame.bitmap.data(), d.width, d.height, d.alpha, icc);
        return frame;
    }
    frame.colour.icc.assign(icc.begin(), icc.end());
    moveOut({pixels, frame.bitmap.byteSize()}, frame.bitmap.data());
    return frame;
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // OpenJPEG has a long record of memory-safety faults on hostile files: it runs in a child
    // process, twice, as the shared memory for the pixels needs the size the header gives.
    Probe probe;
    const Status probed =
        decodeInChild(probeInChild, {}, bytes, sizeof probe, {std::chrono::seconds(10), std::size_t{256} << 20}, 1,
                      [&](std::span<std::uint8_t> out) {
                          std::memcpy(&probe, out.data(), sizeof probe);
                          return Status{};
                      });
    if (!probed.ok()) return probed;
    // OpenJPEG holds every component as 32-bit samples: that buffer counts against the limits
    // as the frame does.
    if (!limits.allows(probe.width, probe.height, kMostPixelBytes) ||
        !limits.allows(probe.width, probe.height, 4 * std::uint64_t(probe.components)))
        return tooLarge("image too large");

    // A healthy decode takes well under a second per megapixel: 10 s plus a second for every
    // 4 megapixels. The child may hold OpenJPEG's planes twice over (tiles and the image) and
    // 256 MiB for its own state.
    const std::uint64_t pixels = std::uint64_t(probe.width) * probe.height;
    const std::size_t planes = std::size_t(pixels) * 4 * probe.components;
    const ChildLimits bounds{std::chrono::seconds(10) + std::chrono::seconds(pixels >> 22),
                             2 * planes + (std::size_t{256} << 20)};
    const std::size_t outputBytes =
        sizeof(Decoded) + std::size_t(pixels) * kMostPixelBytes +
        std::min<std::size_t>(probe.iccBytes ? probe.iccBytes : kMostIccBytes, kMostIccBytes);
    Result<Frame> frame = corrupt("no picture");
    const Status s = decodeInChild(pixelsInChild, bytesOf(probe), bytes, outputBytes, bounds, kThreads,
                                   [&](std::span<std::uint8_t> out) {
                                       frame = frameOf(out, limits);
                                       return frame.status();
                                   });
    if (!s.ok()) return s;
    return frame;
}

}  // namespace imaging::jpeg2000
