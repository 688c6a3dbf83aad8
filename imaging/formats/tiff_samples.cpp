#include "imaging/formats/tiff_samples.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace imaging::tiff::detail {

namespace {

// Sample i of a decoded row. libtiff hands 16-, 24-, 32- and 64-bit samples in native byte
// order and every other depth as MSB-first bits.
inline std::uint32_t rawSample(const std::uint8_t* row, std::size_t i, unsigned bps)
{
    switch (bps) {
    case 8: return row[i];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    case 24: {
        const std::uint8_t* p = row + 3 * i;
        if constexpr (std::endian::native == std::endian::little) return p[0] | p[1] << 8 | std::uint32_t(p[2]) << 16;
        return std::uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
    }
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * i, 4);
        return v;
    }
    default: break;
    }
    // Any other depth: gather bps bits starting at bit i * bps.
    std::uint64_t bit = std::uint64_t(i) * bps;
    std::uint32_t v = 0;
    for (unsigned left = bps; left;) {
        const unsigned inByte = 8 - unsigned(bit & 7), take = std::min(inByte, left);
        v = (v << take) | ((row[bit >> 3] >> (inByte - take)) & ((1u << take) - 1));
        bit += take;
        left -= take;
    }
    return v;
}

// IEEE binary16 to float, for half-float TIFFs (libtiff leaves them as raw 16-bit words).
float halfToFloat(std::uint16_t h)
{
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    std::uint32_t bits;
    if (exp == 0x1f)
        bits = sign | 0x7f800000u | (mant << 13);
    else if (exp)
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    else if (mant == 0)
        bits = sign;
    else
        return (h & 0x8000 ? -1.0f : 1.0f) * float(mant) / float(1 << 24);  // subnormal
    return std::bit_cast<float>(bits);
}

// Sample i of a row brought to the frame's depth: integers scaled to the full range (a 12-bit
// 4095 becomes 65535), floating-point samples clipped to [0, 1].
inline std::uint32_t scaledSample(const Layout& l, const std::uint8_t* row, std::size_t i, std::uint32_t top)
{
    if (l.floating) {
        double v;
        if (l.bps == 16)
            v = halfToFloat(std::uint16_t(rawSample(row, i, 16)));
        else if (l.bps == 32)
            v = std::bit_cast<float>(rawSample(row, i, 32));
        else
            std::memcpy(&v, row + 8 * i, 8);
        if (!(v > 0)) return 0;  // NaN too
        return v >= 1 ? top : std::uint32_t(v * top + 0.5);
    }
    const std::uint32_t v = rawSample(row, i, l.bps);
    const std::uint64_t maxIn = (std::uint64_t{1} << l.bps) - 1;
    if (maxIn == top) return v;
    return std::uint32_t((v * std::uint64_t(top) + maxIn / 2) / maxIn);
}

}  // namespace

void putRow(const Layout& l, const std::uint8_t* src, std::uint32_t n, Bitmap& out, std::uint32_t x, std::uint32_t y,
            unsigned plane)
{
    const int outN = l.outChannels();
    const bool wide = is16Bit(l.format);
    std::uint8_t* dst8 = out.row(y) + std::size_t(x) * bytesPerPixel(l.format);
    auto* dst16 = reinterpret_cast<std::uint16_t*>(dst8);
    const std::uint32_t top = l.palette ? (1u << l.bps) - 1 : wide ? 65535 : 255;
    auto get = [&](std::size_t i) { return std::uint32_t(wide ? dst16[i] : dst8[i]); };
    auto set = [&](std::size_t i, std::uint32_t v) {
        if (wide)
            dst16[i] = std::uint16_t(v);
        else
            dst8[i] = std::uint8_t(v);
    };

    if (l.cmykProfile) {
        l.cmykProfile->convert(src, dst8, n);
        return;
    }
    const bool asStored = !l.floating && (l.bps == 8 || l.bps == 16) && !l.cmyk && !l.minIsWhite;
    if (!l.separate && asStored && unsigned(outN) == l.spp) {
        std::memcpy(dst8, src, std::size_t(n) * bytesPerPixel(l.format));  // stored as we keep it
        return;
    }
    const unsigned first = l.separate ? plane : 0;
    const unsigned last = l.separate ? plane + 1 : l.spp;
    const unsigned stride = l.separate ? 1 : l.spp;
    for (unsigned s = first; s < last; ++s) {
        const int c = l.channelOf(s);
        if (c < 0) continue;
        const unsigned offset = l.separate ? 0 : s;
        if (asStored && l.bps == 8) {  // planar photos: keep this loop free of per-sample branches
            for (std::uint32_t i = 0; i < n; ++i)
                dst8[std::size_t(i) * outN + c] = src[std::size_t(i) * stride + offset];
            continue;
        }
        const bool invert = (l.minIsWhite && c == 0) || (l.cmyk && c < 3);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t v = scaledSample(l, src, std::size_t(i) * stride + offset, top);
            const std::size_t px = std::size_t(i) * unsigned(outN);
            if (l.cmyk && c == 3) {
                // Inks without a profile: each of C, M, Y (stored inverted) darkened by K. The
                // planes come in C, M, Y, K order, contiguous or separate alike.
                for (int k = 0; k < 3; ++k)
                    set(px + k, colour::inkLight(get(px + k), top - v, top, colour::InkRounding::Down));
            } else {
                set(px + c, invert ? top - v : v);
            }
        }
    }
}

}  // namespace imaging::tiff::detail
