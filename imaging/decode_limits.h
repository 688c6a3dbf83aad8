// Bounds that hold for one decode whatever a file's header claims.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/support/parallel.h"

namespace imaging {

struct DecodeLimits {
    // 256 megapixels: far above any camera, far below what a forged header can claim.
    std::uint64_t maxPixels = std::uint64_t{1} << 28;
    // Memory that one decode may ask for in a single image buffer (the frame or a
    // library's own full-image buffer). 2 GiB holds 256 MP at 8 bytes a pixel.
    std::size_t maxBytes = std::size_t{2} << 30;
    // The cores one decode may use: a batch shares the process's among the files it runs at
    // once. 0: as many as this process may use.
    unsigned threads = 0;

    unsigned cores() const { return threads > 0 ? threads : usableCores(); }

    // No bound: for copies of frames that were already allowed once.
    static constexpr DecodeLimits unbounded() { return {~std::uint64_t{0}, ~std::size_t{0}}; }

    // True when a width × height image of bytesPerPixel fits both bounds.
    bool allows(std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel = 4) const
    {
        if (width == 0 || height == 0) return false;
        if (width > maxPixels || height > maxPixels) return false;
        const std::uint64_t pixels = width * height;
        if (pixels > maxPixels) return false;
        return pixels <= maxBytes / (bytesPerPixel ? bytesPerPixel : 1);
    }
};

}  // namespace imaging
