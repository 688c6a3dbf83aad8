#include "imaging/formats/svg.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "imaging/decode_in_child.h"

namespace imaging::svg {

namespace {

struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, ObjectDeleter>;

// CSS's pixel: what width="1in" comes to.
constexpr double kDpi = 96;

// Where the drawing goes: the picture's size, and the viewport it is rendered into (its
// fractional size, as the drawing gives it). whole: the viewport holds what the drawing
// draws rather than the document (a drawing that states no size of its own).
struct Layout {
    std::uint32_t width = 0, height = 0;
    double viewportWidth = 0, viewportHeight = 0;
    bool whole = false;
};

// What the render's child is told: the caller's limits and the layout the first child found.
struct Request {
    DecodeLimits limits;
    Layout layout;
};

Status failure(GError* raw, const char* what)
{
    const std::unique_ptr<GError, ErrorDeleter> error(raw);
    return corrupt(std::string(what) + (error && error->message ? std::string(": ") + error->message : ""));
}

// The drawing, parsed. No base file is given, so librsvg resolves no reference to another
// file or to the network: only data: URLs inside the file load. The flags keep libxml2's
// limits on entity expansion and depth (no RSVG_HANDLE_FLAG_UNLIMITED).
Result<Handle> load(ByteView file)
{
    const std::unique_ptr<GInputStream, ObjectDeleter> stream(
        g_memory_input_stream_new_from_data(file.data(), gssize(file.size()), nullptr));
    GError* error = nullptr;
    Handle handle(rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
    if (!handle) return failure(error, "librsvg cannot read the drawing");
    rsvg_handle_set_dpi(handle.get(), kDpi);
    return handle;
}

// A length in pixels when its unit is an absolute one; nothing for percentages and the units
// of the font.
std::optional<double> absolutePixels(const RsvgLength& l)
{
    switch (l.unit) {
    case RSVG_UNIT_PX: return l.length;
    case RSVG_UNIT_IN: return l.length * kDpi;
    case RSVG_UNIT_CM: return l.length * kDpi / 2.54;
    case RSVG_UNIT_MM: return l.length * kDpi / 25.4;
    case RSVG_UNIT_PT: return l.length * kDpi / 72;
    case RSVG_UNIT_PC: return l.length * kDpi / 6;
    default: return std::nullopt;
    }
}

// The drawing's own size, in pixels (fractional), and whether it is that of what it draws.
Result<Layout> ownSize(RsvgHandle* handle)
{
    Layout layout;
    double w = 0, h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        layout.viewportWidth = w;
        layout.viewportHeight = h;
        return layout;
    }
    gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
    RsvgLength width{}, height{};
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
    if (hasViewBox && viewBox.width > 0 && viewBox.height > 0) {
        // One side given, the other from the viewBox's proportions; else the viewBox in pixels.
        const auto givenW = hasWidth ? absolutePixels(width) : std::nullopt;
        const auto givenH = hasHeight ? absolutePixels(height) : std::nullopt;
        layout.viewportWidth = givenW ? *givenW : givenH ? *givenH * viewBox.width / viewBox.height : viewBox.width;
        layout.viewportHeight = givenH ? *givenH : givenW ? *givenW * viewBox.height / viewBox.width : viewBox.height;
        return layout;
    }
    RsvgRectangle ink{}, logical{};
    GError* error = nullptr;
    if (!rsvg_handle_get_geometry_for_element(handle, nullptr, &ink, &logical, &error))
        return failure(error, "librsvg cannot measure the drawing");
    layout.viewportWidth = ink.width;
    layout.viewportHeight = ink.height;
    layout.whole = true;
    return layout;
}

// The picture's whole pixels for the drawing's size: rounded up, so that a fractional edge
// is kept; scaled down (both ways alike) to fit kMaxSide.
Result<Layout> fit(Layout layout)
{
    double& w = layout.viewportWidth;
    double& h = layout.viewportHeight;
    if (!(w > 0 && h > 0) || !std::isfinite(w) || !std::isfinite(h)) return corrupt("drawing of no size");
    if (const double side = std::max(w, h); side > kMaxSide) {
        w *= kMaxSide / side;
        h *= kMaxSide / side;
    }
    // A side that rounds up past kMaxSide only by the scaling's last bit stays at it.
    layout.width = std::uint32_t(std::clamp(std::ceil(w - 1e-9), 1.0, double(kMaxSide)));
    layout.height = std::uint32_t(std::clamp(std::ceil(h - 1e-9), 1.0, double(kMaxSide)));
    return layout;
}

// Cairo's premultiplied native-endian ARGB words into RGBA bytes, alpha taken out of the
// colour with cairo's own rounding (as its PNG writer does).
void unpremultiply(const std::uint8_t* from, std::size_t stride, const Layout& layout, std::uint8_t* out)
{
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const auto* src = reinterpret_cast<const std::uint32_t*>(from + y * stride);
        std::uint8_t* dst = out + std::size_t(y) * layout.width * 4;
        for (std::uint32_t x = 0; x < layout.width; ++x, dst += 4) {
            const std::uint32_t p = src[x], a = p >> 24;
            const std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (a == 0) {
                dst[0] = dst[1] = dst[2] = dst[3] = 0;
            } else if (a == 255) {
                dst[0] = std::uint8_t(r), dst[1] = std::uint8_t(g), dst[2] = std::uint8_t(b), dst[3] = 255;
            } else {
                dst[0] = std::uint8_t((r * 255 + a / 2) / a);
                dst[1] = std::uint8_t((g * 255 + a / 2) / a);
                dst[2] = std::uint8_t((b * 255 + a / 2) / a);
                dst[3] = std::uint8_t(a);
            }
        }
    }
}

// librsvg draws in a thread of its own at most; the count handed to the child is not used.
constexpr unsigned kThreads = 1;

// In the child: the layout of the drawing (the header holds nothing but the caller's limits,
// which the parent applies).
Status layoutInChild(ByteView, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    if (output.size() != sizeof(Layout)) return corrupt("no room for the layout");
    auto handle = load(file);
    if (!handle) return handle.status();
    auto size = ownSize(handle->get());
    if (!size) return size.status();
    auto fitted = fit(size.value());
    if (!fitted) return fitted.status();
    std::memcpy(output.data(), &fitted.value(), sizeof(Layout));
    return {};
}

// In the child: the drawing rendered into the layout the header gives, as RGBA into output.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    Request request;
    if (!readBytes(header, request)) return corrupt("no request given");
    const Layout& layout = request.layout;
    if (output.size() != std::size_t(layout.width) * layout.height * 4) return corrupt("no room for the pixels");
    auto handle = load(file);
    if (!handle) return handle.status();

    const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(layout.width), int(layout.height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return outOfMemory("no memory for the drawing");
    const std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    // The viewport is the drawing's own size (scaled as fit() did), not the rounded-up picture.
    const RsvgRectangle viewport{0, 0, layout.viewportWidth, layout.viewportHeight};
    GError* error = nullptr;
    const bool drawn = layout.whole ? rsvg_handle_render_element(handle->get(), cr.get(), nullptr, &viewport, &error)
                                    : rsvg_handle_render_document(handle->get(), cr.get(), &viewport, &error);
    if (!drawn) return failure(error, "librsvg cannot render the drawing");
    cairo_surface_flush(surface.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return corrupt("cairo failed to draw");
    unpremultiply(cairo_image_surface_get_data(surface.get()),
                  std::size_t(cairo_image_surface_get_stride(surface.get())), layout, output.data());
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // librsvg's XML and CSS parsing and its rendering can be made to take very long (filters,
    // deep references) and hold much memory, so both its runs are in a child process: the
    // first finds the size, which the shared memory for the pixels needs, the second renders.
    // Parsing: librsvg's tree of a large drawing takes some ten times its text.
    const ChildLimits parsing{std::chrono::seconds(10), 16 * bytes.size() + (std::size_t{512} << 20)};
    Layout layout;
    const Status measured = decodeInChild(layoutInChild, bytesOf(limits), bytes, sizeof layout, parsing, kThreads,
                                          [&](std::span<std::uint8_t> out) {
                                              std::memcpy(&layout, out.data(), sizeof layout);
                                              return Status{};
                                          });
    if (!measured.ok()) return measured;
    if (!limits.allows(layout.width, layout.height, 4)) return tooLarge("drawing too large");

    // Rendering a drawing takes milliseconds per megapixel, filters far more: 10 s plus a
    // second a megapixel. Cairo's surface, the filters' own (a few of the drawing's size) and
    // librsvg's state: eight times the frame on top of what parsing may take.
    const std::size_t frameBytes = std::size_t(layout.width) * layout.height * 4;
    const std::uint64_t pixels = std::uint64_t(layout.width) * layout.height;
    const ChildLimits bounds{parsing.time + std::chrono::seconds(pixels >> 20), parsing.memory + 8 * frameBytes};
    Frame frame;
    const Status s = decodeInChild(pixelsInChild, bytesOf(Request{limits, layout}), bytes, frameBytes, bounds, kThreads,
                                   [&](std::span<std::uint8_t> out) -> Status {
                                       auto made =
                                           Bitmap::create(layout.width, layout.height, PixelFormat::Rgba8, limits);
                                       if (!made) return made.status();
                                       frame.bitmap = std::move(made).value();
                                       moveOut(out, frame.bitmap.data());
                                       return {};
                                   });
    if (!s.ok()) return s;
    return frame;  // colour left empty: librsvg draws in sRGB
}

}  // namespace imaging::svg
