// The colour module's own loop for its commonest case; see colour_matrix.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "imaging/bitmap.h"
#include "imaging/support/parallel.h"

namespace imaging::colour::detail {

// Calls work(firstRow, rowCount) over blocks of rows, on two threads when the frame is large.
template <class Work>
void shareRows(const Bitmap& frame, Work&& work)
{
    constexpr std::uint32_t kRowsPerTake = 16;
    const std::uint32_t height = frame.height();
    std::atomic<std::uint32_t> next{0};
    // A second thread pays from about a megapixel: below, starting it costs about what it saves.
    onTwoThreads(std::uint64_t(frame.width()) * height >= (1u << 20), [&] {
        for (std::uint32_t y; (y = next.fetch_add(kRowsPerTake)) < height;) work(y, std::min(kRowsPerTake, height - y));
    });
}

// 8-bit RGB or RGBA samples of a matrix-shaper profile (Little CMS's cmsHPROFILE) into sRGB,
// relative colorimetric. False, leaving the frame alone, when the frame or profile is not of
// that kind.
bool matrixShaperToSrgb(void* profile, Bitmap& frame);

}  // namespace imaging::colour::detail
