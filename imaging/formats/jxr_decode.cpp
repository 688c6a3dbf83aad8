// JPEG XR reading: a cheap walk over the container first, then jxrlib over the bytes in memory.
#include "imaging/formats/jxr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imaging/decode_in_child.h"
#include "imaging/formats/jxr_glue.h"

namespace imaging::jxr {

namespace {

using glue::sameFormat;

// What the container says, read without jxrlib.
struct ContainerInfo {
    std::uint32_t width = 0, height = 0;
    bool hasSize = false;  // both tags present
    std::uint32_t imageOffset = 0, imageBytes = 0;
    PKPixelFormatGUID pixelFormat{};
    bool hasPixelFormat = false;
    ByteView icc;  // the embedded ICC profile, inside the file's bytes
};

bool fits(std::uint64_t offset, std::uint64_t length, std::size_t size)
{
    return offset <= size && length <= size - offset;
}

std::size_t typeSize(std::uint16_t type)
{
    static constexpr std::uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < std::size(sizes) ? sizes[type] : 0;
}

// jxrlib walks EXIF and GPS blocks recursively without guarding against loops, so we walk
// them first: every directory inside the file, nested a few levels at most, none visited twice.
Status checkSubIfd(ByteView b, std::uint32_t offset, int depth, std::uint32_t* seen, int& seenCount)
{
    if (depth > 3 || seenCount >= 8) return corrupt("metadata nests too deeply");
    for (int i = 0; i < seenCount; ++i)
        if (seen[i] == offset) return corrupt("metadata refers to itself");
    seen[seenCount++] = offset;
    if (!fits(offset, 2, b.size())) return corrupt("metadata directory outside the file");
    const std::uint16_t count = loadLe16(b.data() + offset);
    if (!fits(std::uint64_t(offset) + 2, std::uint64_t(count) * 12, b.size()))
        return corrupt("metadata directory truncated");
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = b.data() + offset + 2 + i * 12;
        const std::uint16_t tag = loadLe16(e), type = loadLe16(e + 2);
        if (typeSize(type) == 0) return corrupt("metadata entry of unknown type");
        if (tag == WMP_tagEXIFMetadata || tag == WMP_tagGPSInfoMetadata || tag == WMP_tagInteroperabilityIFD) {
            const Status s = checkSubIfd(b, loadLe32(e + 8), depth + 1, seen, seenCount);
            if (!s.ok()) return s;
        }
    }
    return {};
}

// Tags whose values jxrlib reads into typed metadata and then asserts on the type it got.
Status checkDescriptive(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::uint8_t* data)
{
    switch (tag) {
    case WMP_tagDocumentName:
    case WMP_tagImageDescription:
    case WMP_tagCameraMake:
    case WMP_tagCameraModel:
    case WMP_tagPageName:
    case WMP_tagSoftware:
    case WMP_tagDateTime:
    case WMP_tagArtist:
    case WMP_tagHostComputer:
    case WMP_tagCopyright:
        if (type != WMP_typASCII) return corrupt("text metadata of the wrong type");
        break;
    case WMP_tagRatingStars:
    case WMP_tagRatingValue:
        if (type != WMP_typSHORT || count != 1) return corrupt("rating of the wrong type");
        break;
    case WMP_tagPageNumber:
        if (type != WMP_typLONG || count != 1) return corrupt("page number of the wrong type");
        break;
    case WMP_tagCaption:
        // A UTF-16 string that must end with a zero character.
        if ((type != WMP_typBYTE && type != WMP_typUNDEFINED) || count < 2 || count % 2 != 0 || data[count - 1] != 0 ||
            data[count - 2] != 0)
            return corrupt("caption is not a terminated string");
        break;
    default: break;
    }
    return {};
}

Result<ContainerInfo> readContainer(ByteView b)
{
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || b[2] != 0xBC) return unsupported("not a JPEG XR file");
    if (b[3] > 1) return unsupported("container version not supported");
    const std::uint32_t ifd = loadLe32(b.data() + 4);
    if (ifd < 8 || !fits(ifd, 2, b.size())) return corrupt("directory offset outside the file");
    const std::uint16_t count = loadLe16(b.data() + ifd);
    if (count == 0 || count == 0xFFFF) return corrupt("directory is empty");
    if (!fits(std::uint64_t(ifd) + 2, std::uint64_t(count) * 12, b.size())) return corrupt("directory truncated");

    ContainerInfo info;
    bool haveOffset = false, haveBytes = false, haveWidth = false, haveHeight = false;
    std::uint32_t alphaOffset = 0, alphaBytes = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = b.data() + ifd + 2 + i * 12;
        const std::uint16_t tag = loadLe16(e), type = loadLe16(e + 2);
        const std::uint32_t n = loadLe32(e + 4), value = loadLe32(e + 8);
        const std::size_t unit = typeSize(type);
        if (unit == 0) return corrupt("directory entry of unknown type");
        const std::uint64_t length = std::uint64_t(unit) * n;
        const std::uint8_t* data = e + 8;
        if (length > 4) {
            if (!fits(value, length, b.size())) return corrupt("directory entry points outside the file");
            data = b.data() + value;
        }
        if (Status s = checkDescriptive(tag, type, n, data); !s.ok()) return s;
        const std::uint32_t number = type == WMP_typSHORT ? loadLe16(e + 8) : value;
        switch (tag) {
        case WMP_tagPixelFormat:
            if (n != 16 || type != WMP_typBYTE) return corrupt("pixel format malformed");
            info.pixelFormat.Data1 = loadLe32(data);
            info.pixelFormat.Data2 = loadLe16(data + 4);
            info.pixelFormat.Data3 = loadLe16(data + 6);
            std::memcpy(info.pixelFormat.Data4, data + 8, 8);
            info.hasPixelFormat = true;
            break;
        case WMP_tagTransformation:
            if (n != 1 || number >= O_MAX) return corrupt("orientation out of range");
            break;
        case WMP_tagImageWidth:
            info.width = number;
            haveWidth = true;
            break;
        case WMP_tagImageHeight:
            info.height = number;
            haveHeight = true;
            break;
        case WMP_tagImageOffset:
            info.imageOffset = number;
            haveOffset = true;
            break;
        case WMP_tagImageByteCount:
            info.imageBytes = number;
            haveBytes = true;
            break;
        case WMP_tagAlphaOffset: alphaOffset = number; break;
        case WMP_tagAlphaByteCount: alphaBytes = number; break;
        case WMP_tagIccProfile: info.icc = ByteView(data, std::size_t(length)); break;
        case WMP_tagEXIFMetadata:
        case WMP_tagGPSInfoMetadata: {
            std::uint32_t seen[8];
            int seenCount = 0;
            if (Status s = checkSubIfd(b, value, 0, seen, seenCount); !s.ok()) return s;
            break;
        }
        default: break;
        }
    }
    if (!info.hasPixelFormat) return corrupt("file names no pixel format");
    if ((haveWidth && info.width == 0) || (haveHeight && info.height == 0)) return corrupt("image has no pixels");
    info.hasSize = haveWidth && haveHeight;
    if (!haveOffset || !haveBytes || info.imageBytes == 0) return corrupt("file has no image data");
    if (!fits(info.imageOffset, info.imageBytes, b.size())) return corrupt("image data runs past the end of the file");
    // jxrlib itself (and writers built on it) stores the whole file's length as the alpha
    // plane's byte count, so that length is taken as "up to the end of the file".
    if (alphaOffset != 0 && alphaBytes != 0) {
        const std::uint32_t planeBytes =
            alphaBytes == b.size() && alphaOffset < b.size() ? std::uint32_t(b.size() - alphaOffset) : alphaBytes;
        if (planeBytes < 8 || !fits(alphaOffset, planeBytes, b.size()) ||
            std::memcmp(b.data() + alphaOffset, "WMPHOTO", 8) != 0)
            return corrupt("alpha data runs past the end of the file");
    }
    if (info.imageBytes < 8 || std::memcmp(b.data() + info.imageOffset, "WMPHOTO", 8) != 0)
        return corrupt("image data does not start with its signature");
    return info;
}

// How a decoded layout becomes ours. Formats without a row here go through jxrlib's converter.
struct Native {
    const PKPixelFormatGUID* guid;
    PixelFormat format;
    int sourceBytes;  // per pixel, as jxrlib writes it
    bool bgr;
};
const Native kNative[] = {
    {&GUID_PKPixelFormat8bppGray, PixelFormat::Gray8, 1, false},
    {&GUID_PKPixelFormat16bppGray, PixelFormat::Gray16, 2, false},
    {&GUID_PKPixelFormat24bppRGB, PixelFormat::Rgb8, 3, false},
    {&GUID_PKPixelFormat24bppBGR, PixelFormat::Rgb8, 3, true},
    {&GUID_PKPixelFormat32bppRGB, PixelFormat::Rgb8, 4, false},
    {&GUID_PKPixelFormat32bppBGR, PixelFormat::Rgb8, 4, true},
    {&GUID_PKPixelFormat32bppRGBA, PixelFormat::Rgba8, 4, false},
    {&GUID_PKPixelFormat32bppBGRA, PixelFormat::Rgba8, 4, true},
    {&GUID_PKPixelFormat48bppRGB, PixelFormat::Rgb16, 6, false},
    {&GUID_PKPixelFormat64bppRGBA, PixelFormat::Rgba16, 8, false},
};
// The converter's targets, in order of preference; all are rows of kNative.
const Native* const kConverterTargets[] = {&kNative[2], &kNative[6], &kNative[0]};

const Native* findNative(const PKPixelFormatGUID& guid)
{
    for (const Native& n : kNative)
        if (sameFormat(*n.guid, guid)) return &n;
    return nullptr;
}

// Bits per pixel of a jxrlib layout, 0 when jxrlib does not know it.
std::uint32_t bitsPerPixel(const PKPixelFormatGUID& guid)
{
    PKPixelInfo pi{};
    pi.pGUIDPixFmt = &guid;
    if (Failed(PixelFormatLookup(&pi, LOOKUP_FORWARD))) return 0;
    return pi.cbitUnit;
}

void unpack(const std::uint8_t* src, std::size_t srcStride, const Native& n, Bitmap& out)
{
    const int channels = channelCount(n.format);
    for (std::uint32_t y = 0; y < out.height(); ++y) {
        const std::uint8_t* s = src + y * srcStride;
        std::uint8_t* d = out.row(y);
        if (is16Bit(n.format) || (!n.bgr && n.sourceBytes == channels)) {
            std::memcpy(d, s, out.stride());
            continue;
        }
        for (std::uint32_t x = 0; x < out.width(); ++x, s += n.sourceBytes, d += channels) {
            d[0] = n.bgr ? s[2] : s[0];
            d[1] = s[1];
            d[2] = n.bgr ? s[0] : s[2];
            if (channels == 4) d[3] = s[3];
        }
    }
}

// One Copy of the decoder. jxrlib only records a codec context once it has set it up, and
// frees it only when decoding succeeds, so a context left behind after a failure is ours to end.
bool decodePass(PKImageDecode& decoder, CTXSTRCODEC& context, const PKRect& rect, std::uint8_t* buffer, U32 stride)
{
    context = nullptr;
    if (!Failed(decoder.Copy(&decoder, &rect, buffer, stride))) return true;
    if (context) ImageStrDecTerm(context);
    context = nullptr;
    return false;
}

// jxrlib set up over a file: its decoder, the converter where jxrlib's layout is not ours,
// and the work buffer's geometry, all checked against the limits.
struct Prepared {
    ContainerInfo info;
    std::unique_ptr<WMPStream, glue::MemoryStreamDeleter> stream;
    // Declared after the stream, so released before it.
    std::unique_ptr<PKImageDecode, glue::DecoderDeleter> decoder;
    std::unique_ptr<PKFormatConverter, glue::ConverterDeleter> converter;
    const Native* native = nullptr;
    I32 width = 0, height = 0;
    std::uint64_t stride = 0, paddedHeight = 0;
};

Result<Prepared> prepare(ByteView bytes, const DecodeLimits& limits)
{
    auto container = readContainer(bytes);
    if (!container) return container.status();
    Prepared p;
    p.info = container.value();
    const ContainerInfo& info = p.info;
    const std::uint32_t sourceBits = bitsPerPixel(info.pixelFormat);
    if (sourceBits == 0) return unsupported("pixel format unknown to jxrlib");
    // The work buffer holds the wider of the stored and the delivered layout.
    const std::uint64_t workBytesPerPixel = std::max<std::uint64_t>((sourceBits + 7) / 8, 4);
    if (info.hasSize && !limits.allows(info.width, info.height, workBytesPerPixel))
        return tooLarge("image over the size limits");

    WMPStream* rawStream = nullptr;
    if (Failed(CreateWS_Memory(&rawStream, const_cast<std::uint8_t*>(bytes.data()), bytes.size())))
        return outOfMemory("cannot open a stream");
    p.stream.reset(rawStream);
    PKImageDecode* rawDecoder = nullptr;
    if (Failed(PKImageDecode_Create_WMP(&rawDecoder))) return outOfMemory("cannot create the decoder");
    p.decoder.reset(rawDecoder);
    PKImageDecode* decoder = p.decoder.get();
    if (Failed(decoder->Initialize(decoder, p.stream.get()))) return corrupt("header unreadable");

    PKPixelFormatGUID guid{};
    I32& width = p.width;
    I32& height = p.height;
    decoder->GetPixelFormat(decoder, &guid);
    decoder->GetSize(decoder, &width, &height);
    if (width <= 0 || height <= 0) return corrupt("image has no pixels");
    // The codestream has the last word on the size; check it before jxrlib allocates for it.
    if (!limits.allows(std::uint64_t(width), std::uint64_t(height), workBytesPerPixel))
        return tooLarge("image over the size limits");

    // Ask for the alpha plane too; jxrlib decodes colour only unless told.
    PKPixelInfo pixelInfo{};
    pixelInfo.pGUIDPixFmt = &guid;
    if (Failed(PixelFormatLookup(&pixelInfo, LOOKUP_FORWARD))) return unsupported("pixel format unknown to jxrlib");
    decoder->WMP.wmiSCP.uAlphaMode = (pixelInfo.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
    // The codestream repeats the output colour format and bit depth; jxrlib trusts both and
    // stops on an assertion when they disagree with the container's pixel format.
    if (decoder->WMP.wmiI.cfColorFormat != pixelInfo.cfColorFormat ||
        decoder->WMP.wmiI.bdBitDepth != pixelInfo.bdBitDepth)
        return corrupt("codestream disagrees with its container's pixel format");

    p.native = findNative(guid);
    if (!p.native) {
        PKFormatConverter* raw = nullptr;
        if (Failed(PKCodecFactory_CreateFormatConverter(&raw))) return outOfMemory("cannot create the converter");
        p.converter.reset(raw);
        for (const Native* target : kConverterTargets) {
            if (!Failed(p.converter->Initialize(p.converter.get(), decoder, nullptr, *target->guid))) {
                p.native = target;
                break;
            }
        }
        if (!p.native) return unsupported("pixel format has no conversion we can use");
    }

    // jxrlib works in 16 x 16 macroblocks; a buffer padded to whole blocks keeps any
    // block-sized write inside it.
    const std::uint64_t paddedWidth = (std::uint64_t(width) + 15) / 16 * 16;
    p.paddedHeight = (std::uint64_t(height) + 15) / 16 * 16;
    p.stride = std::max<std::uint64_t>((paddedWidth * sourceBits + 7) / 8, paddedWidth * p.native->sourceBytes);
    if (p.stride > 0xFFFFFFFFu || p.stride * p.paddedHeight > limits.maxBytes)
        return tooLarge("image over the memory limit");
    return p;
}

// In the child: jxrlib set up again under the caller's limits (the header), the pixels
// decoded into output in its own layout, converted where they need it.
Status pixelsInChild(ByteView header, ByteView file, std::span<std::uint8_t> output, unsigned)
{
    DecodeLimits limits;
    if (!readBytes(header, limits)) return corrupt("no limits given");
    auto prepared = prepare(file, limits);
    if (!prepared) return prepared.status();
    Prepared& p = prepared.value();
    if (output.size() != p.stride * p.paddedHeight) return corrupt("image differs from its header");
    PKImageDecode& decoder = *p.decoder;
    const PKRect rect{0, 0, p.width, p.height};
    const U32 stride = U32(p.stride);
    // A separate alpha plane is decoded in a pass of its own (alpha mode 1 decodes only it), so
    // that a failure leaves one known codec context to free: jxrlib skips that on its error path.
    const bool planarAlpha = decoder.WMP.bHasAlpha && decoder.WMP.wmiSCP.uAlphaMode == 2;
    if (planarAlpha) decoder.WMP.wmiSCP.uAlphaMode = 0;
    bool decoded = decodePass(decoder, decoder.WMP.ctxSC, rect, output.data(), stride);
    if (decoded && planarAlpha) {
        decoder.WMP.wmiSCP.uAlphaMode = 1;
        decoded = decodePass(decoder, decoder.WMP.ctxSC_Alpha, rect, output.data(), stride);
    }
    if (!decoded || (p.converter && Failed(p.converter->Convert(p.converter.get(), &rect, output.data(), stride))))
        return corrupt("image data damaged");
    return {};
}

}  // namespace

Result<Frame> decode(ByteView bytes, const DecodeLimits& limits)
{
    auto prepared = prepare(bytes, limits);
    if (!prepared) return prepared.status();
    const Prepared& p = prepared.value();
    auto made = Bitmap::create(std::uint32_t(p.width), std::uint32_t(p.height), p.native->format, limits);
    if (!made) return made.status();
    Frame frame;
    frame.bitmap = std::move(made).value();

    // jxrlib reads out of bounds on some damaged codestreams (inside its entropy decoder,
    // past every check we can make first), so the pixels are decoded in a child process.
    // A hang is cut off after 10 s plus a second for every 8 megapixels, far beyond a healthy
    // decode (bench/NOTES.md).
    const ChildLimits bounds{std::chrono::seconds(10) +
                             std::chrono::seconds(std::uint64_t(p.width) * std::uint64_t(p.height) >> 23)};
    const Status s = decodeInChild(pixelsInChild, bytesOf(limits), bytes, std::size_t(p.stride * p.paddedHeight),
                                   bounds, /*threads=*/1, [&](std::span<std::uint8_t> out) {
                                       unpack(out.data(), std::size_t(p.stride), *p.native, frame.bitmap);
                                       return Status{};
                                   });
    if (!s.ok()) return s;
    frame.colour.icc.assign(p.info.icc.begin(), p.info.icc.end());
    return frame;
}

}  // namespace imaging::jxr
