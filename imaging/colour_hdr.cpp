#include "imaging/colour_hdr.h"

#include <array>
#include <bit>
#include <cmath>
#include <memory>

#include "imaging/colour.h"

namespace imaging::colour {

namespace {

// PQ costs two pow() calls a sample, more than the rest of a decode: it is tabulated instead,
// by the float's own bits. From 2^-24 (a hundred-thousandth of a nit, far below what an 8- or 16-bit
// sRGB sample can show) to 64 (past PQ's 10000 nits, where it is 1), each power of two in 512
// steps, interpolated linearly between them: off by less than a hundredth of a 16-bit step.
constexpr std::uint32_t kLowBits = 0x33800000;   // 2^-24
constexpr std::uint32_t kHighBits = 0x42800000;  // 64
constexpr int kFractionBits = 14;                // of the 23 mantissa bits, those between steps
constexpr std::size_t kSteps = (kHighBits - kLowBits) >> kFractionBits;

double signal(float value) { return nitsToPq(double(value) * kReferenceWhiteNits) * 65535; }

const std::array<float, kSteps + 1>& table()
{
    static const auto made = [] {
        auto t = std::make_unique<std::array<float, kSteps + 1>>();
        for (std::size_t i = 0; i <= kSteps; ++i)
            (*t)[i] = float(signal(std::bit_cast<float>(std::uint32_t(kLowBits + (i << kFractionBits)))));
        return t;
    }();
    return *made;
}

}  // namespace

ColourInfo::Cicp sceneLinearCicp()
{
    return {h273::primaries::kBt709, h273::transfer::kPq, h273::matrix::kIdentity, true};
}

void sceneLinearToPq(const float* in, std::uint16_t* out, std::size_t count)
{
    const auto& steps = table();
    for (std::size_t i = 0; i < count; ++i) {
        const float v = in[i];
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
        if (!(v > 0)) {  // zero, negative or NaN
            out[i] = 0;
        } else if (bits >= kHighBits) {  // infinity too
            out[i] = 65535;
        } else if (bits < kLowBits) {
            out[i] = std::uint16_t(std::lround(signal(v)));
        } else {
            const std::uint32_t offset = bits - kLowBits;
            const std::uint32_t step = offset >> kFractionBits;
            const float fraction = float(offset & ((1u << kFractionBits) - 1)) * (1.0f / (1u << kFractionBits));
            const float s = steps[step] + (steps[step + 1] - steps[step]) * fraction;
            out[i] = std::uint16_t(s + 0.5f);
        }
    }
}

}  // namespace imaging::colour
