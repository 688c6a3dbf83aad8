// One decoder, chosen at build time by FUZZ_DECODER (a namespace of imaging/), or the
// registry over all of them when FUZZ_DECODER is not set.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"
#include "imaging/imaging.h"
#include "imaging/formats/bmp.h"
#include "imaging/formats/gif.h"
#include "imaging/formats/ico.h"
#include "imaging/formats/jpeg.h"
#include "imaging/formats/jxr.h"
#include "imaging/formats/png.h"
#include "imaging/formats/tiff.h"
#include "imaging/formats/webp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const imaging::ByteView bytes(data, size);
#ifdef FUZZ_DECODER
    auto frame = imaging::FUZZ_DECODER::decode(bytes, fuzzLimits());
    if (frame.ok()) (void)frame->bitmap.hasTransparency();  // touch every pixel
#else
    auto image = imaging::decode(bytes, fuzzLimits());
    if (image.ok()) (void)image->frame.bitmap.hasTransparency();
#endif
    return 0;
}
