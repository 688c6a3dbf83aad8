#include "imaging/formats/heif_hevc.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
}

namespace imaging::heif {

namespace {

// libavcodec is opened on the first HEIF file rather than linked: it brings some seventy
// libraries of other codecs with it, which cost every start of the program 40 ms, HEIF or
// not. Loaded in the process that forks the decoding children, once.
struct Av {
    decltype(&avcodec_find_decoder) findDecoder;
    decltype(&avcodec_alloc_context3) allocContext;
    decltype(&avcodec_open2) open;
    decltype(&avcodec_free_context) freeContext;
    decltype(&avcodec_flush_buffers) flush;
    decltype(&avcodec_send_packet) sendPacket;
    decltype(&avcodec_receive_frame) receiveFrame;
    decltype(&av_packet_alloc) packetAlloc;
    decltype(&av_packet_free) packetFree;
    decltype(&av_frame_alloc) frameAlloc;
    decltype(&av_frame_free) frameFree;
    decltype(&av_pix_fmt_desc_get) pixFmtDesc;
    decltype(&av_log_set_level) logLevel;
};

// The functions, or null where the library (of the major version built against) is missing.
const Av* loadAv()
{
    void* lib = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Av av;
    bool all = true;
    auto get = [&](auto& f, const char* name) {
        f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(lib, name));  // libavutil's too
        all = all && f;
    };
    get(av.findDecoder, "avcodec_find_decoder");
    get(av.allocContext, "avcodec_alloc_context3");
    get(av.open, "avcodec_open2");
    get(av.freeContext, "avcodec_free_context");
    get(av.flush, "avcodec_flush_buffers");
    get(av.sendPacket, "avcodec_send_packet");
    get(av.receiveFrame, "avcodec_receive_frame");
    get(av.packetAlloc, "av_packet_alloc");
    get(av.packetFree, "av_packet_free");
    get(av.frameAlloc, "av_frame_alloc");
    get(av.frameFree, "av_frame_free");
    get(av.pixFmtDesc, "av_pix_fmt_desc_get");
    get(av.logLevel, "av_log_set_level");
    return all ? &av : nullptr;
}

const Av* av = nullptr;  // set once by registerHevcDecoder(), before any decode

std::atomic<unsigned> refusals{0};
std::atomic<bool> chosen{true};

std::mutex cicpMutex;
std::optional<ColourInfo::Cicp> firstCicp;

// Contexts kept for the next tile and the next file: opening one and faulting in its fresh
// picture buffers costs as much as decoding a tile. libheif decodes each tile of a grid on a
// thread of its own, so contexts are pooled rather than kept per thread. One picture thread
// each: the tiles themselves are spread over the cores.
class ContextPool {
public:
    AVCodecContext* take()
    {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                AVCodecContext* c = free_.back();
                free_.pop_back();
                return c;
            }
        }
        const AVCodec* codec = av->findDecoder(AV_CODEC_ID_HEVC);
        if (!codec) return nullptr;
        AVCodecContext* c = av->allocContext(codec);
        if (!c) return nullptr;
        c->thread_count = 1;
        // A damaged tile is refused whole (and goes to libde265), never concealed.
        c->err_recognition = AV_EF_EXPLODE;
        if (av->open(c, codec, nullptr) < 0) av->freeContext(&c);
        return c;
    }
    // Back into the pool after a clean decode; a context that met an error is dropped.
    void give(AVCodecContext* c, bool clean)
    {
        if (!c) return;
        if (clean) {
            av->flush(c);
            const std::lock_guard lock(mutex_);
            try {
                free_.push_back(c);
                return;
            } catch (const std::bad_alloc&) {}
        }
        av->freeContext(&c);
    }

private:
    std::mutex mutex_;
    std::vector<AVCodecContext*> free_;
};

ContextPool& pool()
{
    static ContextPool* p = new ContextPool;  // never destroyed: contexts live as long as the process
    return *p;
}

struct Decoder {
    std::vector<std::uint8_t> bytes;  // NAL units, each after its 4-byte size, as libheif pushes them
};

constexpr heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, ""};

heif_error refused(const char* why)
{
    refusals.fetch_add(1, std::memory_order_relaxed);
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, why};
}

const char* name() { return "libavcodec HEVC"; }

// Above libde265's 100 while chosen; out of the running otherwise.
int supports(heif_compression_format format)
{
    return format == heif_compression_HEVC && chosen.load(std::memory_order_relaxed) ? 200 : 0;
}

heif_error newDecoder(void** out)
{
    try {
        *out = new Decoder;
        return kOk;
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
}

void freeDecoder(void* d) { delete static_cast<Decoder*>(d); }

void setStrict(void*, int) {}

heif_error pushData(void* d, const void* data, std::size_t size)
{
    auto& bytes = static_cast<Decoder*>(d)->bytes;
    const auto* p = static_cast<const std::uint8_t*>(data);
    try {
        bytes.insert(bytes.end(), p, p + size);
        return kOk;
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
}

// libavcodec takes the NAL units with start codes instead of sizes when it has no hvcC as
// extradata; a 4-byte size becomes a 4-byte start code in place.
bool toStartCodes(std::vector<std::uint8_t>& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return false;
        const std::size_t n = std::size_t(bytes[at]) << 24 | std::size_t(bytes[at + 1]) << 16 |
                              std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (n == 0 || n > bytes.size() - at - 4) return false;
        bytes[at] = bytes[at + 1] = bytes[at + 2] = 0;
        bytes[at + 3] = 1;
        at += 4 + n;
    }
    return at > 0;
}

struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av->frameFree(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av->packetFree(&p); }
};

// The planes of a decoded picture, as libde265's glue in libheif gives them: YCbCr (or one
// grey plane) at the coded depth, 10 and 12 bits in 16-bit little-endian samples, and the
// code points of the stream's VUI.
heif_error toHeifImage(const AVFrame& f, heif_image** out)
{
    const AVPixFmtDescriptor* desc = av->pixFmtDesc(AVPixelFormat(f.format));
    const bool planar = desc && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && desc->nb_components == 3;
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BE)) ||
        (!planar && desc->nb_components != 1))
        return refused("unexpected picture layout");
    const int bits = desc->comp[0].depth;
    if (bits < 8 || bits > 16 || f.width <= 0 || f.height <= 0) return refused("unexpected picture layout");
    const bool grey = desc->nb_components == 1;
    heif_chroma chroma = heif_chroma_monochrome;
    if (!grey) {
        const int w = desc->log2_chroma_w, h = desc->log2_chroma_h;
        if (w == 1 && h == 1)
            chroma = heif_chroma_420;
        else if (w == 1 && h == 0)
            chroma = heif_chroma_422;
        else if (w == 0 && h == 0)
            chroma = heif_chroma_444;
        else
            return refused("unexpected chroma layout");
    }
    heif_image* raw = nullptr;
    if (heif_error e = heif_image_create(f.width, f.height, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                         chroma, &raw);
        e.code)
        return e;
    std::unique_ptr<heif_image, ImageDeleter> image(raw);
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const std::size_t sampleBytes = bits > 8 ? 2 : 1;
    for (int c = 0; c < desc->nb_components; ++c) {
        const int w = c == 0 ? f.width : -(-f.width >> desc->log2_chroma_w);
        const int h = c == 0 ? f.height : -(-f.height >> desc->log2_chroma_h);
        if (heif_error e = heif_image_add_plane(raw, channels[c], w, h, bits); e.code) return e;
        int stride = 0;
        std::uint8_t* dst = heif_image_get_plane(raw, channels[c], &stride);
        if (!dst || !f.data[c]) return refused("no picture");
        for (int y = 0; y < h; ++y)
            std::memcpy(dst + std::size_t(y) * std::size_t(stride), f.data[c] + std::ptrdiff_t(y) * f.linesize[c],
                        std::size_t(w) * sampleBytes);
    }
    const ColourInfo::Cicp cicp{std::uint8_t(f.color_primaries), std::uint8_t(f.color_trc), std::uint8_t(f.colorspace),
                                f.color_range == AVCOL_RANGE_JPEG};
    {
        const std::lock_guard lock(cicpMutex);
        if (!firstCicp) firstCicp = cicp;
    }
    if (heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc()) {
        nclx->color_primaries = heif_color_primaries(f.color_primaries);
        nclx->transfer_characteristics = heif_transfer_characteristics(f.color_trc);
        nclx->matrix_coefficients = heif_matrix_coefficients(f.colorspace);
        nclx->full_range_flag = f.color_range == AVCOL_RANGE_JPEG;
        const heif_error e = heif_image_set_nclx_color_profile(raw, nclx);
        heif_nclx_color_profile_free(nclx);
        if (e.code) return e;
    }
    *out = image.release();
    return kOk;
}

heif_error decodeImage(void* d, heif_image** out)
{
    auto& bytes = static_cast<Decoder*>(d)->bytes;
    const std::size_t size = bytes.size();
    if (size > std::size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE || !toStartCodes(bytes))
        return refused("damaged NAL units");
    try {
        bytes.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    const std::unique_ptr<AVPacket, PacketDeleter> packet(av->packetAlloc());
    const std::unique_ptr<AVFrame, FrameDeleter> frame(av->frameAlloc());
    AVCodecContext* context = pool().take();
    if (!packet || !frame || !context) {
        pool().give(context, false);
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    packet->data = bytes.data();
    packet->size = int(size);
    // The whole picture goes in, the end of the stream after it, and the picture comes out.
    bool clean = av->sendPacket(context, packet.get()) >= 0 && av->sendPacket(context, nullptr) >= 0 &&
                 av->receiveFrame(context, frame.get()) >= 0;
    clean = clean && !frame->decode_error_flags && !(frame->flags & AV_FRAME_FLAG_CORRUPT);
    heif_error e = clean ? toHeifImage(*frame, out) : refused("damaged picture");
    pool().give(context, clean && e.code == heif_error_Ok);
    return e;
}

heif_decoder_plugin makePlugin()
{
    heif_decoder_plugin p{};
    p.plugin_api_version = 3;
    p.get_plugin_name = name;
    p.does_support_format = supports;
    p.new_decoder = newDecoder;
    p.free_decoder = freeDecoder;
    p.push_data = pushData;
    p.decode_image = decodeImage;
    p.set_strict_decoding = setStrict;
    p.id_name = "libavcodec";
    return p;
}

}  // namespace

void registerHevcDecoder()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av = loadAv();
        if (!av) return;  // libde265 does it all
        static const heif_decoder_plugin plugin = makePlugin();
        av->logLevel(AV_LOG_QUIET);  // a refused tile is told by its status, not on stderr
        heif_register_decoder_plugin(&plugin);
    });
}

void forgetStreamCicp()
{
    const std::lock_guard lock(cicpMutex);
    firstCicp.reset();
}

std::optional<ColourInfo::Cicp> streamCicp()
{
    const std::lock_guard lock(cicpMutex);
    return firstCicp;
}

void useLibavcodec(bool use) { chosen.store(use, std::memory_order_relaxed); }

unsigned hevcRefusals() { return refusals.load(std::memory_order_relaxed); }

}  // namespace imaging::heif
