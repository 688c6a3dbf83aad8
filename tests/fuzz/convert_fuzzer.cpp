// A whole conversion in memory: decode by content, turn upright, encode into one of the six
// encoders (chosen by the last input byte, so one run covers every encoder without
// multiplying the time per input by six).
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"
#include "imaging/imaging.h"
#include "imaging/orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    constexpr imaging::Container kTargets[] = {imaging::Container::Bmp,  imaging::Container::Png,
                                               imaging::Container::Jpeg, imaging::Container::Gif,
                                               imaging::Container::Tiff, imaging::Container::JpegXr};
    const imaging::Container target = kTargets[data[size - 1] % 6];
    auto image = imaging::decode(imaging::ByteView(data, size - 1), fuzzLimits());
    if (!image) return 0;
    // Encoding time grows with the frame; big frames teach the fuzzer nothing new.
    if (std::uint64_t(image->frame.bitmap.width()) * image->frame.bitmap.height() > (1u << 18)) return 0;
    auto upright = imaging::applyOrientation(std::move(image->frame.bitmap), image->frame.orientation);
    if (!upright) return 0;
    auto encoded = imaging::encode(target, upright.value());
    if (encoded.ok()) {
        auto again = imaging::decode(encoded.value(), fuzzLimits());
        if (!again.ok() || again->frame.bitmap.width() != upright->width() ||
            again->frame.bitmap.height() != upright->height())
            __builtin_trap();  // what we write must read back at its size
    }
    return 0;
}
