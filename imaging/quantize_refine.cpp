#include "imaging/quantize_refine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace imaging::quant {

namespace {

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

// Below this many items a second thread costs more than it saves.
constexpr std::size_t kParallelItems = std::size_t{1} << 14;

int distance(const Rgba& c, const Rgba& e)
{
    const int dr = int(c.r) - e.r, dg = int(c.g) - e.g, db = int(c.b) - e.b;
    return dr * dr + dg * dg + db * db;
}

// Exact nearest opaque palette entry in RGB. Entries are sorted by their projection on the
// palette's principal axis, and a search walks out both ways from the query's projection: the
// gap between projections is never more than the distance, so a side stops at the first entry
// whose gap alone is as large as the best distance found. Starting from the entry a colour had
// before (k-means moves entries by little) makes that bound tight from the first step. Building
// is a sort of at most 256 entries, cheap enough to redo after every pass.
class NearestSearch {
public:
    explicit NearestSearch(const std::vector<Rgba>& palette) : palette_(palette)
    {
        axis_ = principalAxis(palette);
        std::vector<std::pair<float, std::uint8_t>> order;
        for (std::size_t i = 0; i < palette.size(); ++i)
            if (palette[i].a != 0) order.emplace_back(project(palette[i]), std::uint8_t(i));
        std::sort(order.begin(), order.end());
        for (const auto& [key, index] : order) {
            position_[index] = int(keys_.size());
            keys_.push_back(key);
            colours_.push_back(palette[index]);
            indices_.push_back(index);
        }
    }

    struct Found {
        std::uint8_t index = 0;
        std::uint32_t distance = UINT32_MAX;  // squared
    };

    // Some opaque entry, to start from when nothing better is known.
    std::uint8_t anyEntry() const { return indices_.empty() ? 0 : indices_[0]; }

    // The nearest opaque entry to c, starting from the opaque entry hint (the nearer it is, the
    // shorter the walk).
    Found nearest(const Rgba& c, std::uint8_t hint) const
    {
        Found f{hint, std::uint32_t(distance(c, palette_[hint]))};
        const float key = project(c);
        // A small margin keeps float rounding from stopping a walk before an exact tie or win.
        float reach = float(f.distance) + 0.01f;
        const int n = int(keys_.size()), start = position_[hint];
        // Entries on the far side of the query from the start are all visited.
        for (int up = start + 1; up < n; ++up) {
            const float gap = keys_[std::size_t(up)] - key;
            if (gap > 0 && gap * gap > reach) break;
            const auto d = std::uint32_t(distance(c, colours_[std::size_t(up)]));
            if (d < f.distance) f = Found{indices_[std::size_t(up)], d}, reach = float(d) + 0.01f;
        }
        for (int down = start - 1; down >= 0; --down) {
            const float gap = key - keys_[std::size_t(down)];
            if (gap > 0 && gap * gap > reach) break;
            const auto d = std::uint32_t(distance(c, colours_[std::size_t(down)]));
            if (d < f.distance) f = Found{indices_[std::size_t(down)], d}, reach = float(d) + 0.01f;
        }
        return f;
    }

private:
    // The direction along which the opaque entries spread most (a few power iterations on
    // their covariance); any unit vector keeps the search exact, this one makes it short.
    static std::array<float, 3> principalAxis(const std::vector<Rgba>& palette)
    {
        double mean[3] = {0, 0, 0}, n = 0;
        for (const Rgba& e : palette)
            if (e.a != 0) mean[0] += e.r, mean[1] += e.g, mean[2] += e.b, ++n;
        std::array<float, 3> axis{0.57735f, 0.57735f, 0.57735f};
        if (n < 2) return axis;
        for (double& m : mean) m /= n;
        double cov[3][3] = {};
        for (const Rgba& e : palette) {
            if (e.a == 0) continue;
            const double v[3] = {e.r - mean[0], e.g - mean[1], e.b - mean[2]};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) cov[i][j] += v[i] * v[j];
        }
        double x[3] = {1, 1, 1};
        for (int iteration = 0; iteration < 16; ++iteration) {
            double y[3];
            for (int i = 0; i < 3; ++i) y[i] = cov[i][0] * x[0] + cov[i][1] * x[1] + cov[i][2] * x[2];
            const double length = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
            if (length < 1e-9) return axis;
            for (int i = 0; i < 3; ++i) x[i] = y[i] / length;
        }
        return {float(x[0]), float(x[1]), float(x[2])};
    }

    float project(const Rgba& c) const { return axis_[0] * c.r + axis_[1] * c.g + axis_[2] * c.b; }

    const std::vector<Rgba>& palette_;
    std::array<float, 3> axis_{};
    std::vector<float> keys_;
    std::vector<Rgba> colours_;
    std::vector<std::uint8_t> indices_;
    std::array<int, 256> position_{};  // of each opaque entry in the sorted order
};

}  // namespace

// Two passes over a set of all 2^24 colours (one bit each, 2 MiB) and a running count per
// 64-bit word: the first marks the colours present, the second gives each its rank among them
// as its index. No probing, no rehashing, and every buffer's size is known before it is
// allocated, so the buffers of one frame are reused as they are by the next frame of a batch
// instead of scattering over the heap. Colours come out in key order.
ColourHistogram buildHistogram(const Bitmap& src)
{
    ColourHistogram h;
    const bool alpha = src.format() == PixelFormat::Rgba8;
    const std::size_t step = alpha ? 4 : 3, width = src.width();
    constexpr std::size_t kWords = (std::size_t{1} << 24) / 64;
    auto keyOf = [](const std::uint8_t* px) {
        return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16;
    };
    std::vector<std::uint64_t> present(kWords);
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        for (std::size_t x = 0; x < width; ++x, px += step) {
            if (alpha && px[3] < 128) {
                h.anyClear = true;
                continue;
            }
            const std::uint32_t key = keyOf(px);
            present[key >> 6] |= std::uint64_t{1} << (key & 63);
        }
    }
    std::vector<std::uint32_t> before(kWords);  // colours present in the words before this one
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
        before[w] = total;
        total += std::uint32_t(std::popcount(present[w]));
    }
    h.colours.resize(total);
    h.counts.assign(total, 0);
    for (std::size_t w = 0; w < kWords; ++w)
        for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1) {
            const std::uint32_t key = std::uint32_t(w << 6) | std::uint32_t(std::countr_zero(bits));
            h.colours[before[w] + std::uint32_t(std::popcount(present[w] & ((std::uint64_t{1} << (key & 63)) - 1)))] =
                Rgba{std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), 255};
        }
    h.pixelColour.resize(width * src.height());
    std::uint32_t lastKey = UINT32_MAX, lastIndex = ColourHistogram::kClear;
    for (std::uint32_t y = 0; y < src.height(); ++y) {
        const std::uint8_t* px = src.row(y);
        std::uint32_t* dst = h.pixelColour.data() + y * width;
        for (std::size_t x = 0; x < width; ++x, px += step) {
            if (alpha && px[3] < 128) {
                dst[x] = ColourHistogram::kClear;
                continue;
            }
            const std::uint32_t key = keyOf(px);
            if (key != lastKey) {
                const std::uint64_t below = present[key >> 6] & ((std::uint64_t{1} << (key & 63)) - 1);
                lastIndex = before[key >> 6] + std::uint32_t(std::popcount(below));
                lastKey = key;
            }
            ++h.counts[lastIndex];
            dst[x] = lastIndex;
        }
    }
    return h;
}

// Lloyd's k-means: each distinct colour, weighted by its count, goes to its nearest entry and
// each entry moves to the mean of its colours. A pixel-by-pixel pass would give the same result
// at many times the cost.
int refinePalette(const ColourHistogram& histogram, std::vector<Rgba>& palette, int maxPasses)
{
    const std::vector<Rgba>& colours = histogram.colours;
    if (colours.empty()) return 0;
    const bool parallel = colours.size() >= kParallelItems;
    std::vector<std::uint8_t> entry(colours.size());
    struct Sum {
        std::uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::array<std::array<Sum, 256>, 2> sums;
    int pass = 0;
    while (pass < maxPasses) {
        const NearestSearch search(palette);
        forHalves(colours.size(), parallel, [&](std::size_t begin, std::size_t end, unsigned part) {
            std::array<Sum, 256>& sum = sums[part];
            sum.fill(Sum{});
            // The first pass starts each colour from the one before it, which is often close.
            std::uint8_t previous = search.anyEntry();
            for (std::size_t i = begin; i < end; ++i) {
                const Rgba c = colours[i];
                const std::uint8_t e = search.nearest(c, pass == 0 ? previous : entry[i]).index;
                previous = e;
                entry[i] = e;
                const std::uint64_t n = histogram.counts[i];
                Sum& s = sum[e];
                s.r += c.r * n, s.g += c.g * n, s.b += c.b * n, s.n += n;
            }
        });
        ++pass;
        bool moved = false;
        for (std::size_t i = 0; i < palette.size(); ++i) {
            Sum s = sums[0][i];
            if (parallel) s.r += sums[1][i].r, s.g += sums[1][i].g, s.b += sums[1][i].b, s.n += sums[1][i].n;
            if (palette[i].a == 0 || s.n == 0) continue;
            auto mean = [&](std::uint64_t x) { return std::uint8_t((x + s.n / 2) / s.n); };
            const Rgba next{mean(s.r), mean(s.g), mean(s.b), 255};
            moved |= next != palette[i];
            palette[i] = next;
        }
        if (!moved) break;
    }
    return pass;
}

void remapPixels(const ColourHistogram& histogram, const std::vector<Rgba>& palette, int runTolerance,
                 std::uint8_t clearIndex, Bitmap& out)
{
    const std::vector<Rgba>& colours = histogram.colours;
    // The nearest entry of each distinct colour once, rather than of each pixel.
    std::vector<std::uint8_t> nearest(colours.size());
    std::vector<std::uint32_t> nearestDistance(colours.size());
    if (!colours.empty()) {
        const bool parallel = colours.size() >= kParallelItems;
        const NearestSearch search(palette);
        forHalves(colours.size(), parallel, [&](std::size_t begin, std::size_t end, unsigned) {
            std::uint8_t previous = search.anyEntry();
            for (std::size_t i = begin; i < end; ++i) {
                const NearestSearch::Found f = search.nearest(colours[i], previous);
                previous = f.index;
                nearest[i] = f.index;
                nearestDistance[i] = f.distance;
            }
        });
    }
    // A pixel keeps the previous pixel's entry when that is nearly as close as the nearest:
    // source noise no longer flips pixels between two almost equal entries, and the longer runs
    // make the LZW output smaller for a very small rise in error.
    const std::size_t width = out.width();
    forHalves(out.height(), out.width() * out.height() >= kParallelItems,
              [&](std::size_t begin, std::size_t end, unsigned) {
                  for (std::size_t y = begin; y < end; ++y) {
                      const std::uint32_t* px = histogram.pixelColour.data() + y * width;
                      std::uint8_t* dst = out.row(std::uint32_t(y));
                      std::uint32_t last = ColourHistogram::kClear;
                      std::uint8_t lastIndex = clearIndex;
                      for (std::size_t x = 0; x < width; ++x) {
                          const std::uint32_t c = px[x];
                          if (x == 0 || c != last) {
                              if (c == ColourHistogram::kClear) {
                                  lastIndex = clearIndex;
                              } else {
                                  const bool keep = x > 0 && last != ColourHistogram::kClear &&
                                                    std::uint32_t(distance(colours[c], palette[lastIndex])) <=
                                                        nearestDistance[c] + std::uint32_t(runTolerance);
                                  lastIndex = keep ? lastIndex : nearest[c];
                              }
                              last = c;
                          }
                          dst[x] = lastIndex;
                      }
                  }
              });
}

}  // namespace imaging::quant
