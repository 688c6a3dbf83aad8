#include "imaging/quantize.h"
#include "imaging/quantize_refine.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace imaging {

namespace {

// A fast starting palette from libimagequant, then plain RGB k-means passes over the distinct
// colours, and no dithering: the measurements behind them are in bench/NOTES.md. The run
// tolerance is a squared RGB distance.
constexpr int kSpeed = 10;
constexpr int kRefinements = 6;
constexpr int kRunTolerance = 4;

constexpr std::uint32_t kTransparentKey = 0;  // every fully transparent pixel, whatever its colour

std::uint32_t pixelKey(const std::uint8_t* px, bool alpha)
{
    if (alpha && px[3] == 0) return kTransparentKey;
    const std::uint8_t a = alpha ? px[3] : 255;
    return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16 | std::uint32_t(a) << 24;
}

Rgba keyColour(std::uint32_t key)
{
    return Rgba{std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), std::uint8_t(key >> 24)};
}

// Fills out with indices into an exact palette of the source's colours; false when the source
// has more than maxColors of them.
bool exactPalette(const Bitmap& src, unsigned maxColors, Bitmap& out)
{
    const bool alpha = src.format() == PixelFormat::Rgba8;
    const int step = alpha ? 4 : 3;
    // Open addressing over 1024 slots: at most 256 keys, so probes stay short.
    constexpr unsigned kSlots = 1024;
    std::array<std::uint32_t, kSlots> keys{};
    std::array<std::int16_t, kSlots> slotIndex;
    slotIndex.fill(-1);
    std::vector<Rgba> palette;
    std::uint32_t lastKey = 0;
    int lastIndex = -1;
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t x = 0; x < src.width(); ++x, px += step) {
            const std::uint32_t key = pixelKey(px, alpha);
            if (key != lastKey || lastIndex < 0) {
                unsigned slot = (key * 2654435761u) >> 22;
                while (slotIndex[slot] >= 0 && keys[slot] != key) slot = (slot + 1) % kSlots;
                if (slotIndex[slot] < 0) {
                    if (palette.size() == maxColors) return false;
                    keys[slot] = key;
                    slotIndex[slot] = std::int16_t(palette.size());
                    palette.push_back(keyColour(key));
                }
                lastKey = key;
                lastIndex = slotIndex[slot];
            }
            dst[x] = std::uint8_t(lastIndex);
        }
    }
    out.palette = std::move(palette);
    return true;
}

// libimagequant parallelises with OpenMP, whose idle workers spin after each region and then
// compete with our own threads; on this thread its regions run single-threaded.
class OneOpenMpThread {
public:
    OneOpenMpThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneOpenMpThread() { omp_set_num_threads(saved_); }
    OneOpenMpThread(const OneOpenMpThread&) = delete;
    OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;

private:
    int saved_;
};

// libimagequant is given the colours merged into cells of 6 bits per channel (their weighted
// mean and total count) rather than every distinct colour, which keeps its own colour hash
// small (bench/NOTES.md). A frame whose colours fill few cells (a smooth gradient of a few
// hundred colours) keeps its exact colours, or the palette would lose entries.
constexpr int kCellBits = 6;
constexpr std::size_t kMinCellsPerEntry = 4;

// The cells, or nothing when the colours fill too few of them.
std::vector<liq_histogram_entry> mergedCells(const quant::ColourHistogram& histogram, unsigned paletteSize)
{
    constexpr unsigned kShift = 8 - kCellBits;
    struct Cell {
        std::uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::vector<std::uint32_t> cellOf(std::size_t{1} << (3 * kCellBits), UINT32_MAX);
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < histogram.colours.size(); ++i) {
        const Rgba& c = histogram.colours[i];
        const std::size_t key = std::size_t(c.r >> kShift) | std::size_t(c.g >> kShift) << kCellBits |
                                std::size_t(c.b >> kShift) << (2 * kCellBits);
        if (cellOf[key] == UINT32_MAX) {
            cellOf[key] = std::uint32_t(cells.size());
            cells.emplace_back();
        }
        Cell& cell = cells[cellOf[key]];
        const std::uint64_t n = histogram.counts[i];
        cell.r += c.r * n;
        cell.g += c.g * n;
        cell.b += c.b * n;
        cell.n += n;
    }
    std::vector<liq_histogram_entry> entries;
    if (cells.size() < kMinCellsPerEntry * paletteSize) return entries;
    entries.reserve(cells.size());
    auto mean = [](std::uint64_t sum, std::uint64_t n) { return std::uint8_t((sum + n / 2) / n); };
    for (const Cell& cell : cells)
        entries.push_back(
            liq_histogram_entry{liq_color{mean(cell.r, cell.n), mean(cell.g, cell.n), mean(cell.b, cell.n), 255},
                                unsigned(std::min<std::uint64_t>(cell.n, UINT_MAX))});
    return entries;
}

// Gives libimagequant the merged cells, or when there are too few of them the exact colours,
// in slices so that no second copy of the whole list is held.
bool addStartingColours(liq_histogram* hist, liq_attr* attr, const quant::ColourHistogram& histogram,
                        unsigned paletteSize)
{
    const std::vector<liq_histogram_entry> cells = mergedCells(histogram, paletteSize);
    if (!cells.empty()) return liq_histogram_add_colors(hist, attr, cells.data(), int(cells.size()), 0) == LIQ_OK;
    std::array<liq_histogram_entry, 4096> entries;
    for (std::size_t from = 0; from < histogram.colours.size(); from += entries.size()) {
        const std::size_t n = std::min(entries.size(), histogram.colours.size() - from);
        for (std::size_t i = 0; i < n; ++i) {
            const Rgba& c = histogram.colours[from + i];
            entries[i] = liq_histogram_entry{liq_color{c.r, c.g, c.b, 255}, histogram.counts[from + i]};
        }
        if (liq_histogram_add_colors(hist, attr, entries.data(), int(n), 0) != LIQ_OK) return false;
    }
    return true;
}

struct AttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct ResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

struct HistogramDeleter {
    void operator()(liq_histogram* h) const { liq_histogram_destroy(h); }
};

// libimagequant picks the starting palette from colours with their counts: it needs no copy
// of the pixels that way, which keeps the peak memory down. Pixels under half
// alpha are left out; their entry is ours, appended last.
Status quantizeWithLiq(const Bitmap& src, unsigned maxColors, Bitmap& out)
{
    if (src.width() > INT_MAX || src.height() > INT_MAX) return encodeFailed("frame too large to quantize");
    const quant::ColourHistogram histogram = quant::buildHistogram(src);
    const unsigned opaqueColours = maxColors - (histogram.anyClear ? 1 : 0);
    std::vector<Rgba> palette;
    if (opaqueColours >= 2 && !histogram.colours.empty()) {
        const OneOpenMpThread oneThread;
        std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
        if (!attr) return outOfMemory("quantizer setup failed");
        if (liq_set_max_colors(attr.get(), int(opaqueColours)) != LIQ_OK || liq_set_speed(attr.get(), kSpeed) != LIQ_OK)
            return encodeFailed("quantizer refused its settings");
        std::unique_ptr<liq_histogram, HistogramDeleter> hist(liq_histogram_create(attr.get()));
        if (!hist) return outOfMemory("quantizer setup failed");
        if (!addStartingColours(hist.get(), attr.get(), histogram, opaqueColours))
            return encodeFailed("quantizer refused the colours");
        liq_result* raw = nullptr;
        if (liq_histogram_quantize(hist.get(), attr.get(), &raw) != LIQ_OK || !raw)
            return encodeFailed("quantization failed");
        std::unique_ptr<liq_result, ResultDeleter> result(raw);
        const liq_palette* found = liq_get_palette(result.get());
        if (!found || found->count > 256) return encodeFailed("quantizer gave no palette");
        for (unsigned i = 0; i < found->count; ++i)
            if (found->entries[i].a >= 128)
                palette.push_back(Rgba{found->entries[i].r, found->entries[i].g, found->entries[i].b, 255});
    }
    if (palette.empty()) palette.push_back(Rgba{128, 128, 128, 255});  // the passes below move it to the mean
    if (palette.size() > opaqueColours) palette.resize(opaqueColours);
    if (histogram.anyClear) palette.push_back(Rgba{0, 0, 0, 0});

    quant::refinePalette(histogram, palette, kRefinements);
    quant::remapPixels(histogram, palette, kRunTolerance, std::uint8_t(palette.size() - 1), out);
    out.palette = std::move(palette);
    return {};
}

class LiqQuantizer final : public Quantizer {
public:
    Result<Bitmap> quantize(const Bitmap& src, unsigned maxColors) const override
    {
        if (src.empty() || (src.format() != PixelFormat::Rgb8 && src.format() != PixelFormat::Rgba8))
            return encodeFailed("the quantizer takes Rgb8 or Rgba8 frames");
        if (maxColors < 2 || maxColors > 256) return encodeFailed("a palette holds 2 to 256 colours");
        return guardAllocation([&]() -> Result<Bitmap> {
            // The source is already in memory; its index copy is smaller.
            auto made = Bitmap::create(src.width(), src.height(), PixelFormat::Indexed8, DecodeLimits::unbounded());
            if (!made) return made.status();
            Bitmap out = std::move(made).value();
            if (exactPalette(src, maxColors, out)) return out;
            const Status status = quantizeWithLiq(src, maxColors, out);
            if (!status.ok()) return status;
            return out;
        });
    }
};

}  // namespace

const Quantizer& defaultQuantizer()
{
    static const LiqQuantizer instance;
    return instance;
}

}  // namespace imaging
