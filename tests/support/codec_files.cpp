#include "support/codec_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfStdIO.h>
#include <ImfTiledOutputFile.h>
#include <half.h>
#include <openjpeg.h>

namespace testsupport {

namespace {

// OpenJPEG's output stream over a growing byte vector.
struct Sink {
    imaging::Bytes bytes;
    std::size_t at = 0;
    void reach(std::size_t end)
    {
        if (end > bytes.size()) bytes.resize(end);
    }
};

OPJ_SIZE_T writeTo(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto& s = *static_cast<Sink*>(user);
    s.reach(s.at + count);
    std::memcpy(s.bytes.data() + s.at, buffer, count);
    s.at += count;
    return count;
}
OPJ_OFF_T skipIn(OPJ_OFF_T count, void* user)
{
    auto& s = *static_cast<Sink*>(user);
    s.at += std::size_t(count);
    s.reach(s.at);
    return count;
}
OPJ_BOOL seekIn(OPJ_OFF_T at, void* user)
{
    auto& s = *static_cast<Sink*>(user);
    s.at = std::size_t(at);
    s.reach(s.at);
    return OPJ_TRUE;
}

// Writes value over the enumerated colour space of the first colr box.
void patchColourSpace(imaging::Bytes& bytes, std::uint32_t value)
{
    static const char colr[] = "colr\x01";
    const auto at = std::search(bytes.begin(), bytes.end(), colr, colr + 5);
    if (at == bytes.end()) throw std::runtime_error("no enumerated colr box to patch");
    const std::size_t field = std::size_t(at - bytes.begin()) + 7;
    for (int i = 0; i < 4; ++i) bytes[field + std::size_t(i)] = std::uint8_t(value >> (24 - 8 * i));
}

// Replaces the enumerated colr box by one that holds the profile (OpenJPEG 2.5's encoder
// cannot write one), and grows the jp2h box around it.
void putProfile(imaging::Bytes& bytes, const imaging::Bytes& icc)
{
    auto find = [&](const char* type) {
        const auto at = std::search(bytes.begin(), bytes.end(), type, type + 4);
        if (at == bytes.end()) throw std::runtime_error("no box to put the profile in");
        return std::size_t(at - bytes.begin()) - 4;  // where its length starts
    };
    const std::size_t header = find("jp2h"), colr = find("colr");
    const std::size_t oldLength = imaging::loadBe32(bytes, colr);
    imaging::Bytes box(11);
    imaging::storeBe32(box.data(), std::uint32_t(11 + icc.size()));
    std::memcpy(box.data() + 4, "colr\x02\x00\x00", 7);
    box.insert(box.end(), icc.begin(), icc.end());
    bytes.erase(bytes.begin() + std::ptrdiff_t(colr), bytes.begin() + std::ptrdiff_t(colr + oldLength));
    bytes.insert(bytes.begin() + std::ptrdiff_t(colr), box.begin(), box.end());
    imaging::storeBe32(bytes.data() + header, std::uint32_t(imaging::loadBe32(bytes, header) - oldLength + box.size()));
}

}  // namespace

imaging::Bytes jpeg2000Bytes(const Jpeg2000File& f)
{
    std::vector<opj_image_cmptparm_t> parameters(f.planes.size());
    std::uint32_t smallest = std::min(f.width, f.height);
    for (std::size_t i = 0; i < f.planes.size(); ++i) {
        const J2kPlane& p = f.planes[i];
        opj_image_cmptparm_t& c = parameters[i];
        std::memset(&c, 0, sizeof c);
        c.dx = p.dx;
        c.dy = p.dy;
        c.w = p.width;
        c.h = p.height;
        c.prec = p.precision;
        c.sgnd = p.isSigned;
        smallest = std::min({smallest, p.width, p.height});
    }
    std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
        opj_image_create(OPJ_UINT32(f.planes.size()), parameters.data(), OPJ_COLOR_SPACE(f.space)), opj_image_destroy);
    if (!image) throw std::runtime_error("opj_image_create failed");
    image->x0 = image->y0 = 0;
    image->x1 = f.width;
    image->y1 = f.height;
    for (std::size_t i = 0; i < f.planes.size(); ++i) {
        std::copy(f.planes[i].samples.begin(), f.planes[i].samples.end(), image->comps[i].data);
        image->comps[i].alpha = f.planes[i].alpha ? 1 : 0;
    }

    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = 0;  // lossless
    cp.cp_disto_alloc = 1;
    cp.tcp_mct = f.colourTransform ? 1 : 0;
    if (f.tileSize) {
        cp.tile_size_on = OPJ_TRUE;
        cp.cp_tdx = int(f.tileSize);
        cp.cp_tdy = int(f.tileSize);
        smallest = std::min(smallest, f.tileSize);
    }
    // As many resolutions as the smallest plane (or tile) has halvings, up to OpenJPEG's six.
    cp.numresolution = 1;
    while (cp.numresolution < 6 && (1u << cp.numresolution) <= smallest) ++cp.numresolution;

    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(
        opj_create_compress(f.codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2), opj_destroy_codec);
    Sink sink;
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(opj_stream_create(1 << 16, OPJ_FALSE),
                                                                  opj_stream_destroy);
    opj_stream_set_user_data(stream.get(), &sink, nullptr);
    opj_stream_set_write_function(stream.get(), writeTo);
    opj_stream_set_skip_function(stream.get(), skipIn);
    opj_stream_set_seek_function(stream.get(), seekIn);
    if (!opj_setup_encoder(codec.get(), &cp, image.get()) ||
        !opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get()))
        throw std::runtime_error("OpenJPEG could not encode the fixture");
    if (f.enumeratedSpace) patchColourSpace(sink.bytes, *f.enumeratedSpace);
    if (!f.icc.empty()) putProfile(sink.bytes, f.icc);
    return sink.bytes;
}

J2kPlane j2kRamp(std::uint32_t width, std::uint32_t height, unsigned precision, unsigned seed, bool alpha)
{
    J2kPlane p;
    p.width = width;
    p.height = height;
    p.precision = precision;
    p.alpha = alpha;
    const std::uint64_t top = (std::uint64_t{1} << precision) - 1;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            p.samples.push_back(std::int32_t((std::uint64_t(x * 37 + y * 101 + seed * 53) * 2654435761u) % (top + 1)));
    return p;
}

imaging::Bytes exrBytes(const ExrFile& f)
{
    const Imath::Box2i display({f.displayMinX, f.displayMinY}, {f.displayMaxX, f.displayMaxY});
    const Imath::Box2i data({f.dataMinX, f.dataMinY}, {f.dataMaxX, f.dataMaxY});
    const std::size_t width = std::size_t(f.dataMaxX - f.dataMinX + 1),
                      height = std::size_t(f.dataMaxY - f.dataMinY + 1);
    const std::size_t n = f.channels.size();
    Imf::Header header(display, data, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, Imf::Compression(f.compression));
    Imf::StdOSStream out;
    if (f.lumaChroma) {
        std::vector<Imf::Rgba> pixels(width * height);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = Imf::Rgba(f.values[4 * i], f.values[4 * i + 1], f.values[4 * i + 2], f.values[4 * i + 3]);
        Imf::RgbaOutputFile file(out, header, Imf::WRITE_YCA);
        file.setFrameBuffer(pixels.data() - f.dataMinX - std::ptrdiff_t(f.dataMinY) * std::ptrdiff_t(width), 1, width);
        file.writePixels(int(height));
        const std::string bytes = out.str();
        return imaging::Bytes(bytes.begin(), bytes.end());
    }
    const Imf::PixelType type = f.samples == ExrSamples::Half    ? Imf::HALF
                                : f.samples == ExrSamples::Float ? Imf::FLOAT
                                                                 : Imf::UINT;
    auto nameOf = [&](char c) { return f.layer.empty() ? std::string(1, c) : f.layer + "." + c; };
    for (char c : f.channels) header.channels().insert(nameOf(c), Imf::Channel(type));
    if (f.tiled) header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
    // Each channel's samples in their own type, one plane each.
    std::vector<std::vector<std::uint32_t>> planes(n, std::vector<std::uint32_t>(width * height));
    Imf::FrameBuffer buffer;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < width * height; ++i) {
            const float v = f.values[i * n + k];
            if (type == Imf::HALF) {
                const half h(v);
                planes[k][i] = h.bits();
            } else if (type == Imf::FLOAT) {
                std::memcpy(&planes[k][i], &v, 4);
            } else {
                planes[k][i] = std::uint32_t(v);
            }
        }
        // Half samples are read from the low two bytes of each 4-byte slot (little-endian).
        char* base = reinterpret_cast<char*>(planes[k].data()) -
                     (std::ptrdiff_t(f.dataMinX) + std::ptrdiff_t(f.dataMinY) * std::ptrdiff_t(width)) * 4;
        buffer.insert(nameOf(f.channels[k]), Imf::Slice(type, base, 4, 4 * width));
    }
    if (f.tiled) {
        Imf::TiledOutputFile file(out, header);
        file.setFrameBuffer(buffer);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(out, header);
        file.setFrameBuffer(buffer);
        file.writePixels(int(height));
    }
    const std::string bytes = out.str();
    return imaging::Bytes(bytes.begin(), bytes.end());
}

ExrFile exrPicture(int width, int height, std::string channels, std::vector<float> values)
{
    ExrFile f;
    f.displayMaxX = f.dataMaxX = width - 1;
    f.displayMaxY = f.dataMaxY = height - 1;
    f.channels = std::move(channels);
    f.values = std::move(values);
    return f;
}

}  // namespace testsupport
