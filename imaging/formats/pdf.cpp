#include "imaging/formats/pdf.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "imaging/decode_in_child.h"

namespace imaging::pdf {

namespace {

constexpr double kDpi = 150;

// The picture's size, as the first child finds it.
struct Sizes {
    std::uint32_t width = 0, height = 0;
};

// What the render's child is told: the caller's limits and the size the first child found.
struct Request {
    DecodeLimits limits;
    Sizes sizes;
};

// poppler reports every damage it works around on standard error; the child keeps quiet.
void quiet(const std::string&, void*) {}

// The document and its first page, opened over the file's bytes (which poppler reads in
// place, not copying them).
struct Opened {
    std::unique_ptr<poppler::document> document;
    std::unique_ptr<poppler::page> page;
};

Result<Opened> open(ByteView file)
{
    poppler::set_debug_error_function(quiet, nullptr);
    if (file.size() > std::size_t(INT_MAX)) return tooLarge("document too large");
    Opened o;
    o.document.reset(
        poppler::document::load_from_raw_data(reinterpret_cast<const char*>(file.data()), int(file.size())));
    if (!o.document) return corrupt("poppler cannot open the document");
    if (o.document->is_locked()) return unsupported("document locked by a password");
    if (o.document->pages() < 1) return corrupt("document without pages");
    o.page.reset(o.document->create_page(0));
    if (!o.page) return corrupt("poppler cannot read the first page");
    return o;
}

// The first page's size in pixels: its crop box at kDpi, a quarter turn aside when the page
// is turned so, each side rounded up as pdftoppm does.
Result<Sizes> sizesOf(const poppler::page& page)
{
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    // Multiplied before dividing, so that a whole number of points (Letter's 792) comes to a
    // whole number of pixels, not one a rounding error above it.
    double w = box.width() * kDpi / 72.0, h = box.height() * kDpi / 72.0;
    const auto turn = page.orientation();
    if (turn == poppler::page::landscape || turn == poppler::page::seascape) std::swap(w, h);
    if (!(w >= 0.5 && h >= 0.5) || !std::isfinite(w) || !std::isfinite(h)) return corrupt("page of no size");
    // Anything larger than a side of a frame fails by the limits in the parent.
    const double most = double(std::numeric_limits<std::uint32_t>::max());
    return Sizes{std::uint32_t(std::min(std::ceil(w), most)), std::uint32_t(std::min(std::ceil(h), most))};
}

// poppler is single-threaded; the count handed to the child is not used.
constexpr unsigned kThreads = 1;

// In the child: the size of the first page's picture (the header holds nothing but the
// caller's limits, which the parent applies).
Status sizesInChild(ByteView, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    if (output.size() != sizeof(Sizes)) return corrupt("no room for the size");
    auto opened = open(file);
    if (!opened) return opened.status();
    auto sizes = sizesOf(*opened->page);
    if (!sizes) return sizes.status();
    std::memcpy(output.data(), &sizes.value(), sizeof(Sizes));
    return {};
}

// In the child: the first page rendered at the size the header gives, as RGB into output.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    Request request;
    if (!readBytes(header, request)) return corrupt("no request given");
    const Sizes& sizes = request.sizes;
    if (output.size() != std::size_t(sizes.width) * sizes.height * 3) return corrupt("no room for the pixels");
    if (sizes.width > INT_MAX || sizes.height > INT_MAX) return tooLarge("page too large");
    auto opened = open(file);
    if (!opened) return opened.status();
    if (!poppler::page_renderer::can_render()) return unsupported("poppler was built without its renderer");

    // pdftoppm's settings: smoothed shapes and text, no hinting, white paper, 32-bit pixels.
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_image_format(poppler::image::format_argb32);
    // The whole page as a slice of the size found first, so that the picture has that size.
    const poppler::image image =
        renderer.render_page(opened->page.get(), kDpi, kDpi, 0, 0, int(sizes.width), int(sizes.height));
    if (!image.is_valid() || image.format() != poppler::image::format_argb32 ||
        std::uint32_t(image.width()) != sizes.width || std::uint32_t(image.height()) != sizes.height)
        return corrupt("poppler cannot render the first page");
    // Native-endian 0xAARRGGBB words, opaque on the white paper.
    const char* pixels = image.const_data();
    for (std::uint32_t y = 0; y < sizes.height; ++y) {
        const auto* src = reinterpret_cast<const std::uint32_t*>(pixels + std::size_t(y) * image.bytes_per_row());
        std::uint8_t* dst = output.data() + std::size_t(y) * sizes.width * 3;
        for (std::uint32_t x = 0; x < sizes.width; ++x, dst += 3) {
            dst[0] = std::uint8_t(src[x] >> 16);
            dst[1] = std::uint8_t(src[x] >> 8);
            dst[2] = std::uint8_t(src[x]);
        }
    }
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // poppler has a long record of memory-safety faults on hostile documents, and a page can
    // be made to take very long to draw, so both its runs are in a child process: the first
    // finds the page's size, which the shared memory for the pixels needs, the second renders.
    // Opening reads the cross-references and the page tree, rebuilt from the whole file when
    // damaged: a few times the file at most.
    const ChildLimits opening{std::chrono::seconds(10), 4 * bytes.size() + (std::size_t{512} << 20)};
    Sizes sizes;
    const Status measured = decodeInChild(sizesInChild, bytesOf(limits), bytes, sizeof sizes, opening, kThreads,
                                          [&](std::span<std::uint8_t> out) {
                                              std::memcpy(&sizes, out.data(), sizeof sizes);
                                              return Status{};
                                          });
    if (!measured.ok()) return measured;
    if (!limits.allows(sizes.width, sizes.height, 4)) return tooLarge("page too large");

    // A page of text draws in well under a second; scans and heavy drawings take longer: 20 s
    // plus a second a megapixel. Splash's 32-bit page and its copy, the page's images decoded
    // at their full size, fonts: eight times the frame and 512 MiB on top of what opening takes.
    const std::size_t frameBytes = std::size_t(sizes.width) * sizes.height * 3;
    const std::uint64_t pixels = std::uint64_t(sizes.width) * sizes.height;
    const ChildLimits bounds{std::chrono::seconds(20) + std::chrono::seconds(pixels >> 20),
                             opening.memory + 8 * frameBytes + (std::size_t{512} << 20)};
    Frame frame;
    const Status s = decodeInChild(pixelsInChild, bytesOf(Request{limits, sizes}), bytes, frameBytes, bounds, kThreads,
                                   [&](std::span<std::uint8_t> out) -> Status {
                                       auto made = Bitmap::create(sizes.width, sizes.height, PixelFormat::Rgb8, limits);
                                       if (!made) return made.status();
                                       frame.bitmap = std::move(made).value();
                                       moveOut(out, frame.bitmap.data());
                                       return {};
                                   });
    if (!s.ok()) return s;
    return frame;  // colour left empty: poppler draws in sRGB
}

}  // namespace imaging::pdf
