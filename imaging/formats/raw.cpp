#include "imaging/formats/raw.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <libraw/libraw.h>

#include "imaging/decode_in_child.h"

namespace imaging::raw {

namespace {

// The size of the picture LibRaw gives: what the child hands back in front of the pixels.
struct Sizes {
    std::uint32_t width = 0, height = 0, colours = 0;
};

// What the decode's child is told: the caller's limits and the size identify() found.
struct Request {
    DecodeLimits limits;
    Sizes sizes;
};

// LibRaw reports damaged or missing sensor data here, and goes on with the rest of the image
// black; it counts each report (error_count()), which the decode checks. Nothing is printed.
void noteDataError(void*, const char*, int) {}

// A LibRaw object with our settings over the file's bytes. It lives in a child process only;
// LibRaw's OpenMP regions start their threads there (this program never runs one with more
// than a thread before forking, so no pool is left half-copied), and a hang is cut off by
// the child's time bound.
std::unique_ptr<LibRaw> openRaw(ByteView bytes, const DecodeLimits& limits, int& error)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(noteDataError, nullptr);
    libraw_output_params_t& p = raw->imgdata.params;
    p.output_color = 1;   // sRGB
    p.gamm[0] = 1 / 2.4;  // and sRGB's curve: LibRaw's own default is BT.709's
    p.gamm[1] = 12.92;
    p.output_bps = 16;
    p.use_camera_wb = 1;  // the white balance the camera recorded
    p.user_flip = -1;     // the file's orientation
    // LibRaw's own bound on the raw data it allocates, from the decode's byte limit.
    p.max_raw_memory_mb = unsigned(std::clamp<std::size_t>(limits.maxBytes >> 20, 1, 2048));
    error = raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (error == LIBRAW_SUCCESS && (raw->imgdata.sizes.raw_width == 0 || raw->imgdata.sizes.raw_height == 0))
        error = LIBRAW_FILE_UNSUPPORTED;  // metadata or a preview only
    return raw;
}

// Whether sensor data coded as lossless JPEG is declared smaller than it can be. Such data
// spends at least a bit on every sample; with less, its header or its tiles are not in the
// file (a camera file kept for its metadata alone), and LibRaw stops without a word and
// leaves the picture black. LibRaw knows the size of the first strip or tile only: the
// bound is taken over that one.
bool declaredTooSmall(LibRaw& raw)
{
    const auto& data = raw.get_internal_data_pointer()->unpacker_data;
    if (data.tiff_compress != 7 || data.data_size == 0) return false;  // TIFF's code for (lossless) JPEG
    const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
    const std::uint64_t width = std::min<std::uint64_t>(data.tile_width, sizes.raw_width);
    const std::uint64_t height = std::min<std::uint64_t>(data.tile_length, sizes.raw_height);
    return std::uint64_t(data.data_size) * 8 < width * height * std::max(1u, data.tiff_samples);
}

// LibRaw accepted the file, but its sensor data is damaged, cut short or not there.
constexpr int kSensorDataMissing = LIBRAW_DATA_ERROR;

Status statusFor(int error)
{
    switch (error) {
    case LIBRAW_FILE_UNSUPPORTED: return unsupported("not a camera raw file LibRaw reads");
    case LIBRAW_UNSUFFICIENT_MEMORY: return outOfMemory("out of memory");
    case LIBRAW_TOO_BIG: return tooLarge("raw data too large");
    case kSensorDataMissing: return corrupt("sensor data damaged, cut short or missing");
    default: return corrupt(libraw_strerror(error));
    }
}

// Unpacks the sensor data; any error or data warning LibRaw gives on the way fails it, as
// does data too small to hold the picture: a camera file without its sensor data (an
// interrupted copy, a sample with the data stripped out) must not give a black or white
// picture.
int unpack(LibRaw& raw)
{
    if (declaredTooSmall(raw)) return kSensorDataMissing;
    const int warningsBefore = raw.error_count();
    if (const int error = raw.unpack(); error != LIBRAW_SUCCESS) return error;
    if (raw.error_count() != warningsBefore) return kSensorDataMissing;
    return LIBRAW_SUCCESS;
}

// LibRaw has a long record of memory-safety faults in its many makers' parsers and decoders,
// so it runs in a child process only. Its OpenMP regions choose their own threads; the
// count handed to the child is not used.
constexpr unsigned kThreads = 1;

// In the child: LibRaw's verdict on the file and the size of the picture it would give,
// without unpacking any sensor data. The header holds the caller's limits.
Status identifyInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    DecodeLimits limits;
    if (!readBytes(header, limits) || output.size() != sizeof(Sizes)) return corrupt("no limits given");
    int error = LIBRAW_SUCCESS;
    auto raw = openRaw(file, limits, error);
    if (error == LIBRAW_SUCCESS) error = raw->adjust_sizes_info_only();
    if (error != LIBRAW_SUCCESS) return statusFor(error);
    const Sizes sizes{raw->imgdata.sizes.iwidth, raw->imgdata.sizes.iheight, raw->imgdata.idata.colors == 1 ? 1u : 3u};
    std::memcpy(output.data(), &sizes, sizeof sizes);
    return {};
}

// LibRaw's verdict and the size of the picture, or why there is none (Unsupported: not a
// camera file LibRaw reads).
Result<Sizes> identify(ByteView bytes, const DecodeLimits& limits)
{
    Sizes sizes;
    const Status s =
        decodeInChild(identifyInChild, bytesOf(limits), bytes, sizeof sizes,
                      {std::chrono::seconds(10), std::size_t{256} << 20}, kThreads, [&](std::span<std::uint8_t> out) {
                          std::memcpy(&sizes, out.data(), sizeof sizes);
                          return Status{};
                      });
    if (!s.ok()) return s;
    return sizes;
}

// In the child: the picture decoded at the size identify() found (the header holds it with
// the caller's limits), its sizes in front of the pixels.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    Request request;
    if (!readBytes(header, request)) return corrupt("no request given");
    const Sizes& info = request.sizes;
    const std::size_t frameBytes = output.size() - sizeof(Sizes);
    int error = LIBRAW_SUCCESS;
    auto raw = openRaw(file, request.limits, error);
    if (error == LIBRAW_SUCCESS) error = unpack(*raw);
    if (error == LIBRAW_SUCCESS) error = raw->dcraw_process();
    libraw_processed_image_t* image = nullptr;
    if (error == LIBRAW_SUCCESS) image = raw->dcraw_make_mem_image(&error);
    if (image) {
        // The size read first, a quarter turn aside at most; the layout asked for.
        const bool fits = image->type == LIBRAW_IMAGE_BITMAP && image->bits == 16 &&
                          image->colors == int(info.colours) &&
                          std::size_t(image->width) * image->height == std::size_t(info.width) * info.height &&
                          image->data_size == frameBytes;
        if (fits) {
            const Sizes sizes{image->width, image->height, std::uint32_t(image->colors)};
            std::memcpy(output.data(), &sizes, sizeof sizes);
            std::memcpy(output.data() + sizeof sizes, image->data, frameBytes);
        } else {
            error = LIBRAW_DATA_ERROR;
        }
        LibRaw::dcraw_clear_mem(image);
    } else if (error == LIBRAW_SUCCESS) {
        error = LIBRAW_DATA_ERROR;
    }
    return error == LIBRAW_SUCCESS ? Status{} : statusFor(error);
}

}  // namespace

bool isCameraFile(ByteView bytes)
{
    // A file LibRaw fails on otherwise (damaged, or its child crashed) is taken as one.
    return identify(bytes, {}).code() != StatusCode::Unsupported;
}

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // Twice in a child process: first to read the size (which the shared memory for the
    // pixels needs), then to decode.
    const auto identified = identify(bytes, limits);
    if (!identified) return identified.status();
    const Sizes& info = identified.value();
    const PixelFormat format = info.colours == 1 ? PixelFormat::Gray16 : PixelFormat::Rgb16;
    if (!limits.allows(info.width, info.height, bytesPerPixel(format))) return tooLarge("image too large");

    // A hang is cut off after 20 s plus 2 s for every 4 megapixels, far beyond a healthy
    // demosaicing (bench/NOTES.md). LibRaw holds the raw data, a four-channel 16-bit
    // image and the output at once: 32 bytes a pixel, plus its own state.
    const std::size_t frameBytes = std::size_t(info.width) * info.height * bytesPerPixel(format);
    const std::uint64_t pixels = std::uint64_t(info.width) * info.height;
    const ChildLimits bounds{std::chrono::seconds(20) + std::chrono::seconds(2 * (pixels >> 22)),
                             std::size_t(pixels) * 32 + (std::size_t{512} << 20)};
    Frame frame;
    const Status s = decodeInChild(pixelsInChild, bytesOf(Request{limits, info}), bytes, sizeof(Sizes) + frameBytes,
                                   bounds, kThreads, [&](std::span<std::uint8_t> out) -> Status {
                                       Sizes done;
                                       std::memcpy(&done, out.data(), sizeof done);
                                       auto made = Bitmap::create(done.width, done.height, format, limits);
                                       if (!made) return made.status();
                                       frame.bitmap = std::move(made).value();
                                       moveOut(out.subspan(sizeof done), frame.bitmap.data());
                                       return {};
                                   });
    if (!s.ok()) return s;
    return frame;  // colour left empty: LibRaw gave sRGB
}

}  // namespace imaging::raw
