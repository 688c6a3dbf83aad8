// Limits shared by the fuzz targets: small enough that a forged size fails fast instead of
// spending the fuzzer's time allocating, large enough for every real fixture.
#pragma once

#include "imaging/decode_limits.h"

inline imaging::DecodeLimits fuzzLimits()
{
    imaging::DecodeLimits limits;
    limits.maxPixels = 1u << 22;  // 4 megapixels
    limits.maxBytes = 64u << 20;  // 64 MiB
    return limits;
}
