#include "quantize.h"

#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace imaging {

namespace {

// Settings chosen by measuring Kodak photos against the GIF output of ImageMagick,
// GraphicsMagick and libvips. libimagequant at speed 6 over every second row gives a good
// starting palette quickly (speed 8 and up posterizes its input, which costs accuracy); four
// k-means passes over all pixels then lower the RGB error further. No dithering: it raised the
// error against the source and made the LZW output larger. The run tolerance (a squared RGB
// distance) trades a little of the error won back for a smaller file on smooth skies.
constexpr int kSpeed = 6;
constexpr int kLiqRowStep = 2;
constexpr int kRefinements = 4;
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
// compete with our own remapping threads; on this thread its regions run single-threaded.
class OneOpenMpThread {
public:
    OneOpenMpThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneOpenMpThread() { omp_set_num_threads(saved_); }
    OneOpenMpThread(const OneOpenMpThread&) = delete;
    OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;

private:
    int saved_;
};

struct AttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct ImageDeleter {
    void operator()(liq_image* i) const { liq_image_destroy(i); }
};
struct ResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

// Runs work(begin, end, part) over [0, count) in two halves on two threads when there is
// enough work to repay starting one; on this thread alone otherwise, or if no thread starts.
template <class Work>
void forHalves(std::size_t count, bool parallel, Work&& work)
{
    const std::size_t split = count / 2;
    if (!parallel || split == 0) {
        work(std::size_t{0}, count, 0u);
        return;
    }
    std::thread helper;
    try {
        helper = std::thread([&] { work(split, count, 1u); });
    } catch (const std::system_error&) {
        work(split, count, 1u);
    }
    work(std::size_t{0}, split, 0u);
    if (helper.joinable()) helper.join();
}

constexpr int kCellBits = 5;    // 32 cells a channel for the lists a search reads
constexpr int kCoarseBits = 3;  // 8 a channel for the lists those are built from
constexpr unsigned kCellMask = (1u << kCellBits) - 1;

unsigned cellOf(const liq_color& c)
{
    constexpr int shift = 8 - kCellBits;
    return unsigned(c.r >> shift) << (2 * kCellBits) | unsigned(c.g >> shift) << kCellBits | unsigned(c.b >> shift);
}

// Exact nearest opaque palette entry in RGB, through per-cell lists of a grid: an entry is
// left out of a cell's list when even its closest point of the cell is farther than another
// entry's farthest point. Each list is sorted by that closest distance, so a search stops at
// the first entry that cannot beat the best found. A fine cell's list is drawn from the list of
// the coarse cell around it, which holds every entry that can win anywhere inside. The pixels
// never change, so the cells in use are found once; the lists are rebuilt when the palette moves.
class NearestSearch {
public:
    NearestSearch(const liq_color* pixels, std::size_t count) : lists_(std::size_t{1} << (3 * kCellBits))
    {
        std::vector<bool> seen(lists_.size());
        for (std::size_t i = 0; i < count; ++i) {
            if (pixels[i].a == 0) continue;
            const unsigned cell = cellOf(pixels[i]);
            if (!seen[cell]) seen[cell] = true, used_.push_back(cell);
        }
    }

    void build(const std::vector<Rgba>& palette, bool parallel)
    {
        palette_ = &palette;
        std::vector<std::uint32_t> all;
        for (std::size_t i = 0; i < palette.size(); ++i)
            if (palette[i].a != 0) all.push_back(std::uint32_t(i));
        constexpr unsigned coarseCells = 1u << (3 * kCoarseBits);
        coarseStore_.clear();
        for (unsigned c = 0; c < coarseCells; ++c) {
            coarseStarts_[c] = std::uint32_t(coarseStore_.size());
            candidates(c, kCoarseBits, all.data(), all.size(), coarseStore_);
        }
        coarseStarts_[coarseCells] = std::uint32_t(coarseStore_.size());

        forHalves(used_.size(), parallel, [&](std::size_t begin, std::size_t end, unsigned part) {
            std::vector<std::uint32_t>& store = storage_[part];
            store.clear();
            std::vector<std::uint32_t> starts;
            for (std::size_t i = begin; i < end; ++i) {
                starts.push_back(std::uint32_t(store.size()));
                const unsigned cell = used_[i];
                constexpr int drop = kCellBits - kCoarseBits;
                const unsigned coarse = (cell >> (2 * kCellBits + drop)) << (2 * kCoarseBits) |
                                        ((cell >> (kCellBits + drop)) & ((1u << kCoarseBits) - 1)) << kCoarseBits |
                                        ((cell & kCellMask) >> drop);
                const std::uint32_t from = coarseStarts_[coarse];
                candidates(cell, kCellBits, coarseStore_.data() + from, coarseStarts_[coarse + 1] - from, store);
            }
            starts.push_back(std::uint32_t(store.size()));
            // Pointers only once the store has stopped growing.
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t from = starts[i - begin], to = starts[i - begin + 1];
                lists_[used_[i]] = List{store.data() + from, std::uint16_t(to - from)};
            }
        });
    }

    std::uint8_t nearest(const liq_color& c) const
    {
        const List& list = lists_[cellOf(c)];
        const std::vector<Rgba>& palette = *palette_;
        std::uint32_t best = UINT32_MAX;
        std::uint8_t bestIndex = std::uint8_t(list.entries[0]);
        for (std::uint16_t i = 0; i < list.count; ++i) {
            const std::uint32_t packed = list.entries[i];
            if ((packed >> 8) >= best) break;
            const Rgba& e = palette[packed & 0xff];
            const int dr = int(c.r) - e.r, dg = int(c.g) - e.g, db = int(c.b) - e.b;
            const auto d = std::uint32_t(dr * dr + dg * dg + db * db);
            if (d < best) best = d, bestIndex = std::uint8_t(packed);
        }
        return bestIndex;
    }

private:
    struct List {
        const std::uint32_t* entries = nullptr;  // closest distance << 8 | palette index
        std::uint16_t count = 0;
    };

    // Appends to store, sorted, those of the given entries (packed, index in the low byte) that
    // can be nearest somewhere in the cell of a grid with 2^bits cells a channel.
    void candidates(unsigned cell, int bits, const std::uint32_t* from, std::size_t n, std::vector<std::uint32_t>& store) const
    {
        const int side = 256 >> bits;
        const unsigned mask = (1u << bits) - 1;
        const int low[3] = {int(cell >> (2 * bits)) * side, int((cell >> bits) & mask) * side, int(cell & mask) * side};
        const std::vector<Rgba>& palette = *palette_;
        std::array<int, 256> closest;
        int bound = INT_MAX;
        for (std::size_t k = 0; k < n; ++k) {
            const Rgba& e = palette[from[k] & 0xff];
            const int v[3] = {e.r, e.g, e.b};
            int nearSum = 0, farSum = 0;
            for (int c = 0; c < 3; ++c) {
                const int high = low[c] + side - 1;
                const int gap = v[c] < low[c] ? low[c] - v[c] : v[c] > high ? v[c] - high : 0;
                const int far = std::max(std::abs(v[c] - low[c]), std::abs(v[c] - high));
                nearSum += gap * gap;
                farSum += far * far;
            }
            closest[k] = nearSum;
            bound = std::min(bound, farSum);
        }
        const std::size_t first = store.size();
        for (std::size_t k = 0; k < n; ++k)
            if (closest[k] <= bound) store.push_back(std::uint32_t(closest[k]) << 8 | (from[k] & 0xff));
        std::sort(store.begin() + std::ptrdiff_t(first), store.end());
    }

    std::vector<List> lists_;
    std::vector<unsigned> used_;
    std::vector<std::uint32_t> coarseStore_;
    std::array<std::uint32_t, (1u << (3 * kCoarseBits)) + 1> coarseStarts_{};
    std::array<std::vector<std::uint32_t>, 2> storage_;
    const std::vector<Rgba>* palette_ = nullptr;
};

// Moves each opaque entry to the mean of the pixels nearest to it (Lloyd's k-means), then maps
// every pixel to its nearest entry. The starting palette comes from libimagequant, which weighs
// colours for the eye; these passes pull it towards the plain RGB error that a pixel comparison
// measures (a subsample of the pixels moved it far less well on Kodak photos). Fully
// transparent pixels go to the transparent entry, which is the palette's last when there is one.
void refineAndRemap(const liq_color* pixels, std::vector<Rgba>& palette, int refinements, Bitmap& out)
{
    const std::size_t width = out.width(), count = width * out.height();
    const bool parallel = count >= (std::size_t{1} << 16);
    const auto transparent = std::uint8_t(palette.size() - 1);  // used only when the last entry is
    NearestSearch search(pixels, count);
    struct Sum {
        std::uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::array<std::array<Sum, 256>, 2> sums;
    for (int pass = 0; pass < refinements; ++pass) {
        search.build(palette, parallel);
        forHalves(out.height(), parallel, [&](std::size_t begin, std::size_t end, unsigned part) {
            std::array<Sum, 256>& sum = sums[part];
            sum.fill(Sum{});
            for (std::size_t y = begin; y < end; ++y) {
                const liq_color* px = pixels + y * width;
                for (std::size_t x = 0; x < width; ++x) {
                    const liq_color c = px[x];
                    if (c.a == 0) continue;
                    Sum& s = sum[search.nearest(c)];
                    s.r += c.r, s.g += c.g, s.b += c.b, ++s.n;
                }
            }
        });
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const Sum& a = sums[0][i];
            const Sum& b = sums[1][i];
            const std::uint64_t n = a.n + (parallel ? b.n : 0);
            if (palette[i].a == 0 || n == 0) continue;
            auto mean = [&](std::uint64_t x, std::uint64_t y) { return std::uint8_t((x + (parallel ? y : 0) + n / 2) / n); };
            palette[i] = Rgba{mean(a.r, b.r), mean(a.g, b.g), mean(a.b, b.b), 255};
        }
    }
    // The last pass keeps the previous pixel's entry when it is nearly as close as the nearest:
    // source noise no longer flips pixels between two almost equal entries, and the longer runs
    // make the LZW output smaller for a very small rise in error.
    auto distance = [](const liq_color& c, const Rgba& e) {
        const int dr = int(c.r) - e.r, dg = int(c.g) - e.g, db = int(c.b) - e.b;
        return dr * dr + dg * dg + db * db;
    };
    search.build(palette, parallel);
    forHalves(out.height(), parallel, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t y = begin; y < end; ++y) {
            const liq_color* px = pixels + y * width;
            std::uint8_t* dst = out.row(std::uint32_t(y));
            liq_color last{0, 0, 0, 0};
            std::uint8_t lastIndex = transparent;
            for (std::size_t x = 0; x < width; ++x) {
                const liq_color c = px[x];
                if (x == 0 || c.r != last.r || c.g != last.g || c.b != last.b || c.a != last.a) {
                    if (c.a == 0) {
                        lastIndex = transparent;
                    } else {
                        const std::uint8_t best = search.nearest(c);
                        const bool keep = x > 0 && last.a != 0 &&
                                          distance(c, palette[lastIndex]) <= distance(c, palette[best]) + kRunTolerance;
                        lastIndex = keep ? lastIndex : best;
                    }
                    last = c;
                }
                dst[x] = lastIndex;
            }
        }
    });
}

// libimagequant picks the starting palette from a copy of the source whose alpha is cut to 0
// or 255, since GIF (the reason for a palette here) has only on/off transparency.
Status quantizeWithLiq(const Bitmap& src, unsigned maxColors, Bitmap& out)
{
    if (src.width() > INT_MAX || src.height() > INT_MAX) return encodeFailed("frame too large to quantize");
    const bool alpha = src.format() == PixelFormat::Rgba8;
    const std::size_t pixels = std::size_t(src.width()) * src.height();
    std::unique_ptr<liq_color[]> rgba(new (std::nothrow) liq_color[pixels]);
    if (!rgba) return Status::error(StatusCode::OutOfMemory, "quantizer buffer allocation failed");
    liq_color* dst = rgba.get();
    bool anyTransparent = false;
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        if (alpha) {
            for (std::uint32_t x = 0; x < src.width(); ++x, px += 4, ++dst) {
                const bool clear = px[3] < 128;
                anyTransparent |= clear;
                *dst = clear ? liq_color{0, 0, 0, 0} : liq_color{px[0], px[1], px[2], 255};
            }
        } else {
            for (std::uint32_t x = 0; x < src.width(); ++x, px += 3, ++dst) *dst = liq_color{px[0], px[1], px[2], 255};
        }
    }

    // The transparent entry is ours, appended last; libimagequant fills the rest.
    const unsigned opaqueColours = maxColors - (anyTransparent ? 1 : 0);
    std::vector<Rgba> palette;
    if (opaqueColours >= 2) {
        const OneOpenMpThread oneThread;
        std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
        if (!attr) return Status::error(StatusCode::OutOfMemory, "quantizer setup failed");
        if (liq_set_max_colors(attr.get(), int(opaqueColours)) != LIQ_OK || liq_set_speed(attr.get(), kSpeed) != LIQ_OK)
            return encodeFailed("quantizer refused its settings");
        std::vector<void*> rows;
        for (std::uint32_t y = 0; y < src.height(); y += kLiqRowStep) rows.push_back(rgba.get() + std::size_t(y) * src.width());
        std::unique_ptr<liq_image, ImageDeleter> image(
            liq_image_create_rgba_rows(attr.get(), rows.data(), int(src.width()), int(rows.size()), 0));
        if (!image) return encodeFailed("quantizer refused the image");
        liq_result* raw = nullptr;
        if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK || !raw) return encodeFailed("quantization failed");
        std::unique_ptr<liq_result, ResultDeleter> result(raw);
        const liq_palette* found = liq_get_palette(result.get());
        if (!found || found->count > 256) return encodeFailed("quantizer gave no palette");
        for (unsigned i = 0; i < found->count; ++i)
            if (found->entries[i].a >= 128)
                palette.push_back(Rgba{found->entries[i].r, found->entries[i].g, found->entries[i].b, 255});
    }
    if (palette.empty()) palette.push_back(Rgba{128, 128, 128, 255});  // the passes below move it to the mean
    if (palette.size() > opaqueColours) palette.resize(opaqueColours);
    if (anyTransparent) palette.push_back(Rgba{0, 0, 0, 0});

    refineAndRemap(rgba.get(), palette, kRefinements, out);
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
        try {
            DecodeLimits unbounded;  // the source is already in memory; its index copy is smaller
            unbounded.maxPixels = ~std::uint64_t{0};
            unbounded.maxBytes = ~std::size_t{0};
            auto made = Bitmap::create(src.width(), src.height(), PixelFormat::Indexed8, unbounded);
            if (!made) return made.status();
            Bitmap out = std::move(made).value();
            if (exactPalette(src, maxColors, out)) return out;
            const Status status = quantizeWithLiq(src, maxColors, out);
            if (!status.ok()) return status;
            return out;
        } catch (const std::bad_alloc&) {
            return Status::error(StatusCode::OutOfMemory, "quantizer allocation failed");
        }
    }
};

}  // namespace

const Quantizer& defaultQuantizer()
{
    static const LiqQuantizer instance;
    return instance;
}

}  // namespace imaging
