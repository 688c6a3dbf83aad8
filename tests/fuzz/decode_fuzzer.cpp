// One decoder, chosen at build time by FUZZ_CONTAINER (an imaging::Container), or the
// registry over all of them, chosen by content, when FUZZ_CONTAINER is not set.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"
#include "imaging/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const imaging::ByteView bytes(data, size);
#ifdef FUZZ_CONTAINER
    auto frame = imaging::decodeAs(imaging::Container::FUZZ_CONTAINER, bytes, fuzzLimits());
    if (frame.ok()) (void)frame->bitmap.hasTransparency();  // touch every pixel
#else
    auto image = imaging::decode(bytes, fuzzLimits());
    if (image.ok()) (void)image->frame.bitmap.hasTransparency();
#endif
    return 0;
}
