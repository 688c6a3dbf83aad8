#include "imaging/formats/jxl.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

namespace imaging::jxl {

namespace {

// libjxl has no limit of its own on the memory a forged file makes it allocate, but takes a
// memory manager: this one refuses what would take the decode past its budget. Each block
// carries its size in front (a 16-byte header keeps the block aligned as malloc's).
struct Budget {
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> limit{0};
};

constexpr std::size_t kHeader = 16;

void* budgetAlloc(void* opaque, std::size_t size)
{
    auto* budget = static_cast<Budget*>(opaque);
    if (size > budget->limit.load()) return nullptr;
    if (budget->used.fetch_add(size) + size > budget->limit.load()) {
        budget->used.fetch_sub(size);
        return nullptr;
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
    if (!block) {
        budget->used.fetch_sub(size);
        return nullptr;
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    return block + kHeader;
}

void budgetFree(void* opaque, void* address)
{
    if (!address) return;
    auto* block = static_cast<std::uint8_t*>(address) - kHeader;
    static_cast<Budget*>(opaque)->used.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

struct DecoderDeleter {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerDeleter {
    void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};

PixelFormat layoutFor(const JxlBasicInfo& info)
{
    const bool gray = info.num_color_channels == 1, alpha = info.alpha_bits > 0;
    const bool deep = info.bits_per_sample > 8 || info.exponent_bits_per_sample > 0;
    if (gray)
        return deep ? (alpha ? PixelFormat::GrayA16 : PixelFormat::Gray16)
                    : (alpha ? PixelFormat::GrayA8 : PixelFormat::Gray8);
    return deep ? (alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16) : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
}

// The code points of a colour space that JPEG XL describes by enumerated values, where H.273
// has them: sRGB, BT.2020/2100 with PQ or HLG, Display P3, linear or BT.709 transfer.
std::optional<ColourInfo::Cicp> codePoints(const JxlColorEncoding& e)
{
    if (e.color_space != JXL_COLOR_SPACE_RGB || e.rendering_intent < 0) return std::nullopt;
    std::uint8_t primaries = 0, transfer = 0;
    if (e.primaries == JXL_PRIMARIES_SRGB && e.white_point == JXL_WHITE_POINT_D65)
        primaries = h273::primaries::kBt709;
    else if (e.primaries == JXL_PRIMARIES_2100 && e.white_point == JXL_WHITE_POINT_D65)
        primaries = h273::primaries::kBt2020;
    else if (e.primaries == JXL_PRIMARIES_P3 && e.white_point == JXL_WHITE_POINT_D65)
        primaries = h273::primaries::kDisplayP3;
    else if (e.primaries == JXL_PRIMARIES_P3 && e.white_point == JXL_WHITE_POINT_DCI)
        primaries = h273::primaries::kDciP3;
    switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_SRGB: transfer = h273::transfer::kSrgb; break;
    case JXL_TRANSFER_FUNCTION_PQ: transfer = h273::transfer::kPq; break;
    case JXL_TRANSFER_FUNCTION_HLG: transfer = h273::transfer::kHlg; break;
    case JXL_TRANSFER_FUNCTION_LINEAR: transfer = h273::transfer::kLinear; break;
    case JXL_TRANSFER_FUNCTION_709: transfer = h273::transfer::kBt709; break;
    case JXL_TRANSFER_FUNCTION_DCI: transfer = h273::transfer::kSmpte428; break;
    default: break;
    }
    if (!primaries || !transfer) return std::nullopt;
    return ColourInfo::Cicp{primaries, transfer, h273::matrix::kIdentity, true};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // Enough for the headers and the decoder's own state; raised once the size is known.
    Budget budget;
    budget.limit = std::size_t{64} << 20;
    const JxlMemoryManager memory{&budget, budgetAlloc, budgetFree};
    std::unique_ptr<JxlDecoder, DecoderDeleter> decoder(JxlDecoderCreate(&memory));
    // libjxl decodes groups of the image in parallel, on the cores the file may use.
    std::unique_ptr<void, RunnerDeleter> runner(JxlThreadParallelRunnerCreate(&memory, limits.cores()));
    if (!decoder || !runner) return outOfMemory("out of memory");
    JxlDecoder* d = decoder.get();
    // Premultiplied (associated) alpha comes out straight, as every other decoder gives it:
    // the colours are divided by the alpha again.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetParallelRunner(d, JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
        return corrupt("decoder refused its settings");
    JxlDecoderCloseInput(d);

    Frame frame;
    JxlPixelFormat pixels{};
    for (;;) {
        switch (JxlDecoderProcessInput(d)) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo info;
            if (JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS) return corrupt("damaged header");
            // The orientation is applied: orientations 5 to 8 turn the image a quarter.
            const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            const std::uint32_t width = turned ? info.ysize : info.xsize, height = turned ? info.xsize : info.ysize;
            const PixelFormat format = layoutFor(info);
            // libjxl holds the image as floats, a few planes of it, while it decodes.
            if (!limits.allows(width, height, bytesPerPixel(format)) || !limits.allows(width, height, 16))
                return tooLarge("image too large");
            budget.limit = std::size_t(width) * height * 48 + (std::size_t{256} << 20);
            auto made = Bitmap::create(width, height, format, limits);
            if (!made) return made.status();
            frame.bitmap = std::move(made).value();
            pixels = JxlPixelFormat{std::uint32_t(channelCount(format)),
                                    is16Bit(format) ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
            break;
        }
        case JXL_DEC_COLOR_ENCODING: {
            // The colours of the samples as they come out, which is the file's own space, or
            // for XYB-coded images the one libjxl converts to.
            JxlColorEncoding encoding;
            if (JxlDecoderGetColorAsEncodedProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
                JXL_DEC_SUCCESS)
                frame.colour.cicp = codePoints(encoding);
            std::size_t size = 0;
            if (JxlDecoderGetICCProfileSize(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) == JXL_DEC_SUCCESS &&
                size > 0 && size <= (std::size_t{16} << 20)) {
                frame.colour.icc.resize(size);
                if (JxlDecoderGetColorAsICCProfile(d, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, frame.colour.icc.data(),
                                                   size) != JXL_DEC_SUCCESS)
                    frame.colour.icc.clear();
            }
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            std::size_t size = 0;
            if (frame.bitmap.empty() || JxlDecoderImageOutBufferSize(d, &pixels, &size) != JXL_DEC_SUCCESS ||
                size != frame.bitmap.byteSize())
                return corrupt("image size differs from its header");
            if (JxlDecoderSetImageOutBuffer(d, &pixels, frame.bitmap.data(), size) != JXL_DEC_SUCCESS)
                return corrupt("decoder refused the image buffer");
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            // The first frame (of an animation, as composed) is all we take.
            return frame;
        case JXL_DEC_NEED_MORE_INPUT: return corrupt("file is truncated");
        case JXL_DEC_SUCCESS: return corrupt("file holds no image");
        default:  // JXL_DEC_ERROR; a refused allocation ends here too
            return corrupt("damaged file");
        }
    }
}

}  // namespace imaging::jxl
