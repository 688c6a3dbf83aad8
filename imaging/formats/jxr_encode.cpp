// JPEG XR writing through jxrlib, into a stream of our own that grows a byte vector.
#include "imaging/formats/jxr.h"

#include <cstring>
#include <new>
#include <vector>

#include "imaging/formats/jxr_glue.h"

namespace imaging::jxr {

namespace {

// jxrlib's encoder closes its stream when it is released, and its memory stream needs a
// size fixed up front. This stream keeps the bytes in a vector we own; closing only detaches.
struct VectorStream {
    WMPStream ws{};
    Bytes bytes;
    std::size_t pos = 0;

    static VectorStream* self(WMPStream* me) { return static_cast<VectorStream*>(me->state.pvObj); }

    static ERR close(WMPStream** pme)
    {
        *pme = nullptr;
        return WMP_errSuccess;
    }
    static Bool eos(WMPStream* me) { return self(me)->pos >= self(me)->bytes.size(); }
    static ERR read(WMPStream* me, void* pv, size_t cb)
    {
        VectorStream* s = self(me);
        if (s->pos > s->bytes.size() || cb > s->bytes.size() - s->pos) return WMP_errFileIO;
        std::memcpy(pv, s->bytes.data() + s->pos, cb);
        s->pos += cb;
        return WMP_errSuccess;
    }
    static ERR write(WMPStream* me, const void* pv, size_t cb)
    {
        VectorStream* s = self(me);
        try {
            if (s->bytes.size() < s->pos + cb) s->bytes.resize(s->pos + cb);
        } catch (...) {
            return WMP_errOutOfMemory;
        }
        if (cb) std::memcpy(s->bytes.data() + s->pos, pv, cb);
        s->pos += cb;
        return WMP_errSuccess;
    }
    static ERR setPos(WMPStream* me, size_t off)
    {
        self(me)->pos = off;
        return WMP_errSuccess;
    }
    static ERR getPos(WMPStream* me, size_t* off)
    {
        *off = self(me)->pos;
        return WMP_errSuccess;
    }

    VectorStream()
    {
        ws.state.pvObj = this;
        ws.fMem = FALSE;  // jxrlib reads a memory stream's buffer directly; this one is not such
        ws.Close = close;
        ws.EOS = eos;
        ws.Read = read;
        ws.Write = write;
        ws.SetPos = setPos;
        ws.GetPos = getPos;
    }
};

struct Layout {
    PixelFormat format;
    const PKPixelFormatGUID* guid;
    bool swapRedBlue;  // jxrlib takes 8-bit alpha only as BGRA
};
const Layout kLayouts[] = {
    {PixelFormat::Gray8, &GUID_PKPixelFormat8bppGray, false},
    {PixelFormat::Gray16, &GUID_PKPixelFormat16bppGray, false},
    {PixelFormat::Rgb8, &GUID_PKPixelFormat24bppRGB, false},
    {PixelFormat::Rgba8, &GUID_PKPixelFormat32bppBGRA, true},
    {PixelFormat::Rgb16, &GUID_PKPixelFormat48bppRGB, false},
    {PixelFormat::Rgba16, &GUID_PKPixelFormat64bppRGBA, false},
};

// Quantisers of a stock encoder at image quality 0.9 (Y, U, V, then their high-pass bands):
// its 8-bit table, with quality above 0.8 stretched, and its 16-bit table.
constexpr U8 kQp8[6] = {10, 22, 28, 11, 23, 28};
constexpr U8 kQp16[6] = {16, 27, 33, 14, 27, 33};

}  // namespace

FormatSet acceptedFormats()
{
    return {PixelFormat::Gray8, PixelFormat::Gray16, PixelFormat::Rgb8,
            PixelFormat::Rgba8, PixelFormat::Rgb16,  PixelFormat::Rgba16};
}

Result<Bytes> encode(const Bitmap& frame)
{
    const Layout* layout = nullptr;
    for (const Layout& l : kLayouts)
        if (l.format == frame.format()) layout = &l;
    if (!layout || frame.empty()) return encodeFailed("encoder given a layout it does not take");
    if (frame.width() > 0x7FFFFFFF || frame.height() > 0x7FFFFFFF || frame.stride() > 0xFFFFFFFF)
        return encodeFailed("frame too large");

    // jxrlib takes the pixels as writable; it gets a copy, with alpha frames in its channel order.
    std::unique_ptr<std::uint8_t[]> pixels(new (std::nothrow) std::uint8_t[frame.byteSize()]);
    if (!pixels) return outOfMemory("no memory to encode");
    std::memcpy(pixels.get(), frame.data(), frame.byteSize());
    if (layout->swapRedBlue)
        for (std::size_t i = 0; i < frame.byteSize(); i += 4) std::swap(pixels[i], pixels[i + 2]);

    const bool gray = isGray(frame.format());
    const bool alpha = hasAlphaChannel(frame.format());
    CWMIStrCodecParam params{};
    params.cfColorFormat = gray ? Y_ONLY : YUV_444;
    params.bdBitDepth = BD_LONG;
    params.bfBitstreamFormat = FREQUENCY;
    params.bProgressiveMode = TRUE;
    params.olOverlap = OL_ONE;  // one level of overlap, as for any quality from 0.5 up
    params.sbSubband = SB_ALL;
    params.uAlphaMode = alpha ? 2 : 0;  // alpha in its own plane
    const U8* qp = is16Bit(frame.format()) ? kQp16 : kQp8;
    params.uiDefaultQPIndex = qp[0];
    params.uiDefaultQPIndexU = qp[1];
    params.uiDefaultQPIndexV = qp[2];
    params.uiDefaultQPIndexYHP = qp[3];
    params.uiDefaultQPIndexUHP = qp[4];
    params.uiDefaultQPIndexVHP = qp[5];
    params.uiDefaultQPIndexAlpha = 1;

    VectorStream out;
    PKImageEncode* raw = nullptr;
    if (Failed(PKImageEncode_Create_WMP(&raw))) return outOfMemory("cannot create the encoder");
    // Released before `out` goes: releasing closes the stream, which for ours only detaches.
    std::unique_ptr<PKImageEncode, glue::EncoderDeleter> encoder(raw);
    WMPStream* ws = &out.ws;
    if (Failed(encoder->Initialize(encoder.get(), ws, &params, sizeof params)))
        return encodeFailed("encoder refused its settings");
    // The alpha plane is kept lossless, as a stock encoder does unless told otherwise.
    if (alpha) encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
    if (Failed(encoder->SetPixelFormat(encoder.get(), *layout->guid)) ||
        Failed(encoder->SetSize(encoder.get(), I32(frame.width()), I32(frame.height()))) ||
        Failed(encoder->SetResolution(encoder.get(), 96.f, 96.f)) ||
        Failed(encoder->WritePixels(encoder.get(), frame.height(), pixels.get(), U32(frame.stride()))))
        return encodeFailed("jxrlib could not encode the frame");
    encoder.reset();
    return std::move(out.bytes);
}

}  // namespace imaging::jxr
