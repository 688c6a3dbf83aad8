#include "imaging/formats/exr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include "imaging/colour_hdr.h"
#include "imaging/decode_in_child.h"

namespace imaging::exr {

namespace {

// The file's bytes as OpenEXR reads a stream; reading past the end throws, as its file
// streams do.
class MemoryStream : public Imf::IStream {
public:
    explicit MemoryStream(ByteView bytes) : Imf::IStream("memory"), bytes_(bytes) {}

    bool isMemoryMapped() const override { return true; }
    char* readMemoryMapped(int n) override
    {
        char* at = const_cast<char*>(reinterpret_cast<const char*>(bytes_.data() + at_));
        advance(n);
        return at;
    }
    bool read(char c[], int n) override
    {
        const std::size_t from = at_;
        advance(n);
        std::memcpy(c, bytes_.data() + from, std::size_t(n));
        return at_ < bytes_.size();
    }
    std::uint64_t tellg() override { return at_; }
    void seekg(std::uint64_t pos) override
    {
        if (pos > bytes_.size()) throw std::out_of_range("seek past the end of the file");
        at_ = std::size_t(pos);
    }

private:
    void advance(int n)
    {
        if (n < 0 || std::size_t(n) > bytes_.size() - at_) throw std::out_of_range("file cut short");
        at_ += std::size_t(n);
    }

    ByteView bytes_;
    std::size_t at_ = 0;
};

// What the header says: the display window's size and the layout of the frame.
struct Probe {
    std::uint32_t width = 0, height = 0;
    std::uint32_t dataWidth = 0;  // of the data window, whose strips are read
    std::uint8_t grey = 0, alpha = 0;
    std::uint8_t unused[2] = {};

    friend bool operator==(const Probe&, const Probe&) = default;
};

PixelFormat formatOf(const Probe& p)
{
    return p.grey ? (p.alpha ? PixelFormat::GrayA16 : PixelFormat::Gray16)
                  : (p.alpha ? PixelFormat::Rgba16 : PixelFormat::Rgb16);
}

// The width or height of a window: OpenEXR's corners are ints, included.
std::int64_t extent(int from, int to) { return std::int64_t(to) - from + 1; }

bool readable(Imf::RgbaChannels channels) { return (channels & (Imf::WRITE_RGB | Imf::WRITE_C | Imf::WRITE_Y)) != 0; }

// What the header says, with the channels to read chosen: the plain R, G, B, A and Y, or where
// there are none of those, the first named layer that has them (as Photoshop writes a file,
// "Layer 1.R" and so on).
Status probeOf(Imf::RgbaInputFile& file, Probe& p)
{
    if (!readable(file.channels())) {
        std::set<std::string> layers;
        file.header().channels().layers(layers);
        for (const std::string& layer : layers) {
            file.setLayerName(layer);
            if (readable(file.channels())) break;
        }
    }
    const Imath::Box2i& display = file.displayWindow();
    const std::int64_t w = extent(display.min.x, display.max.x), h = extent(display.min.y, display.max.y);
    if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) return corrupt("display window without a size");
    const Imath::Box2i& data = file.dataWindow();
    const std::int64_t dataWidth = extent(data.min.x, data.max.x);
    if (dataWidth <= 0 || dataWidth > UINT32_MAX || extent(data.min.y, data.max.y) <= 0)
        return corrupt("data window without a size");
    const Imf::RgbaChannels channels = file.channels();
    if (!readable(channels)) return unsupported("no RGB or luminance channels");
    const bool colour = (channels & (Imf::WRITE_RGB | Imf::WRITE_C)) != 0;
    p = Probe{std::uint32_t(w), std::uint32_t(h), std::uint32_t(dataWidth), !colour, (channels & Imf::WRITE_A) != 0};
    return {};
}

// OpenEXR's failures are exceptions; in the child every one is the file's fault but memory.
template <class F>
Status guarded(F&& work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        throw;  // the child's own handling: OutOfMemory
    } catch (const std::exception& e) {
        return corrupt(e.what());
    }
}

Status probeInChild(ByteView, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    return guarded([&] {
        MemoryStream stream(file);
        Imf::RgbaInputFile exr(stream, 0);
        Probe p;
        if (Status s = probeOf(exr, p); !s.ok()) return s;
        std::memcpy(output.data(), &p, sizeof p);
        return Status{};
    });
}

// Rows read at a time: OpenEXR decodes up to 32 lines a block (PIZ, PXR24; B44 and DWAA fewer).
constexpr int kStripRows = 32;

// In the child: the display window's rows of the data window, strip by strip, into PQ samples.
// The rest of the frame stays as the shared memory starts: zero, black and transparent.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned threads)
{
    Probe asked;
    if (!readBytes(header, asked)) return corrupt("no size given");
    return guarded([&] {
        Imf::setGlobalThreadCount(int(threads));
        MemoryStream stream(file);
        Imf::RgbaInputFile exr(stream, int(threads));
        Probe p;
        if (Status s = probeOf(exr, p); !s.ok()) return s;
        if (!(p == asked)) return corrupt("image differs from its header");
        const PixelFormat format = formatOf(p);
        if (output.size() != std::size_t(p.width) * p.height * bytesPerPixel(format))
            return corrupt("image differs from its header");
        const Imath::Box2i data = exr.dataWindow(), display = exr.displayWindow();
        const std::size_t dataWidth = p.dataWidth;
        const int top = std::max(data.min.y, display.min.y), bottom = std::min(data.max.y, display.max.y);
        const int left = std::max(data.min.x, display.min.x), right = std::min(data.max.x, display.max.x);
        if (top > bottom || left > right) return Status{};  // nothing of the data is shown

        const unsigned channels = unsigned(channelCount(format)), colours = p.grey ? 1 : 3;
        const std::size_t shown = std::size_t(right - left + 1);
        std::vector<Imf::Rgba> strip(std::size_t(dataWidth) * kStripRows);
        std::vector<float> light(shown * colours);
        std::vector<std::uint16_t> signal(shown * colours);
        for (int y0 = top; y0 <= bottom; y0 += kStripRows) {
            const int y1 = std::min(bottom, y0 + kStripRows - 1);
            exr.setFrameBuffer(strip.data() - data.min.x - std::ptrdiff_t(y0) * std::ptrdiff_t(dataWidth), 1,
                               dataWidth);
            exr.readPixels(y0, y1);
            for (int y = y0; y <= y1; ++y) {
                const Imf::Rgba* in = strip.data() + std::size_t(y - y0) * dataWidth + (left - data.min.x);
                for (std::size_t x = 0; x < shown; ++x) {
                    // Premultiplied light back to straight; where nothing covers, there is none.
                    const float a = p.alpha ? float(in[x].a) : 1.0f;
                    const float unmultiply = a > 0 ? 1 / a : 0;
                    light[x * colours] = float(in[x].r) * unmultiply;
                    if (!p.grey) {
                        light[x * colours + 1] = float(in[x].g) * unmultiply;
                        light[x * colours + 2] = float(in[x].b) * unmultiply;
                    }
                }
                colour::sceneLinearToPq(light.data(), signal.data(), light.size());
                auto* out = reinterpret_cast<std::uint16_t*>(output.data()) +
                            (std::size_t(y - display.min.y) * p.width + std::size_t(left - display.min.x)) * channels;
                for (std::size_t x = 0; x < shown; ++x, out += channels) {
                    std::copy_n(signal.data() + x * colours, colours, out);
                    if (p.alpha)
                        out[colours] = std::uint16_t(std::lround(std::clamp(float(in[x].a), 0.0f, 1.0f) * 65535));
                }
            }
        }
        return Status{};
    });
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    // OpenEXR has a long record of memory-safety faults on hostile files: it runs in a child
    // process, twice, as the shared memory for the pixels needs the size the header gives.
    Probe p;
    const Status probed =
        decodeInChild(probeInChild, {}, bytes, sizeof p, {std::chrono::seconds(10), std::size_t{256} << 20}, 1,
                      [&](std::span<std::uint8_t> out) {
                          std::memcpy(&p, out.data(), sizeof p);
                          return Status{};
                      });
    if (!probed.ok()) return probed;
    const PixelFormat format = formatOf(p);
    if (!limits.allows(p.width, p.height, bytesPerPixel(format)) ||
        !limits.allows(p.dataWidth, kStripRows, sizeof(Imf::Rgba)))
        return tooLarge("image too large");

    // A healthy decode takes well under a second per megapixel: 10 s plus a second for every 4
    // megapixels. The child holds a strip of the data window (which may be wider than the
    // frame, up to the same limits) and OpenEXR's blocks, within 512 MiB for a frame of any
    // sensible width, plus as much again as the frame.
    const std::size_t frameBytes = std::size_t(p.width) * p.height * bytesPerPixel(format);
    const std::uint64_t pixels = std::uint64_t(p.width) * p.height;
    const ChildLimits bounds{std::chrono::seconds(10) + std::chrono::seconds(pixels >> 22),
                             frameBytes + (std::size_t{512} << 20)};
    Frame frame;
    const Status s = decodeInChild(pixelsInChild, bytesOf(p), bytes, frameBytes, bounds, 2,
                                   [&](std::span<std::uint8_t> out) -> Status {
                                       auto made = Bitmap::create(p.width, p.height, format, limits);
                                       if (!made) return made.status();
                                       frame.bitmap = std::move(made).value();
                                       moveOut(out, frame.bitmap.data());
                                       frame.colour.cicp = colour::sceneLinearCicp();
                                       return {};
                                   });
    if (!s.ok()) return s;
    return frame;
}

}  // namespace imaging::exr
