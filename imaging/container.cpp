#include "imaging/container.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace imaging {

const char* toString(Container c)
{
    switch (c) {
    case Container::Unknown: return "unknown";
    case Container::Bmp: return "bmp";
    case Container::Png: return "png";
    case Container::Jpeg: return "jpeg";
    case Container::Gif: return "gif";
    case Container::Tiff: return "tiff";
    case Container::JpegXr: return "jpegxr";
    case Container::Ico: return "ico";
    case Container::Webp: return "webp";
    case Container::Heif: return "heif";
    case Container::Avif: return "avif";
    case Container::JpegXl: return "jpegxl";
    case Container::Raw: return "raw";
    case Container::Psd: return "psd";
    case Container::Dds: return "dds";
    case Container::Cur: return "cur";
    case Container::Icns: return "icns";
    case Container::Tga: return "tga";
    case Container::Pnm: return "pnm";
    case Container::Qoi: return "qoi";
    case Container::Pcx: return "pcx";
    case Container::Radiance: return "radiance";
    case Container::Svg: return "svg";
    case Container::Pdf: return "pdf";
    }
    return "?";
}

namespace {

// A signature: these bytes at this offset.
struct Magic {
    Container container;
    std::size_t offset;
    std::string_view bytes;
};

// Longest signatures first, so that a short one never shadows a longer one.
constexpr std::array kMagic{
    Magic{Container::JpegXl, 0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12)},  // the container
    Magic{Container::Radiance, 0, std::string_view("#?RADIANCE", 10)},
    Magic{Container::Png, 0, kPngSignature},
    Magic{Container::Dds, 0, std::string_view("DDS |\0\0\0", 8)},  // with its header's size
    Magic{Container::Psd, 0, std::string_view("8BPS\0\1", 6)},
    Magic{Container::Psd, 0, std::string_view("8BPS\0\2", 6)},  // PSB
    Magic{Container::Gif, 0, std::string_view("GIF87a", 6)},
    Magic{Container::Gif, 0, std::string_view("GIF89a", 6)},
    Magic{Container::Pdf, 0, std::string_view("%PDF-", 5)},
    Magic{Container::Webp, 8, std::string_view("WEBP", 4)},  // after "RIFF" + size, checked below
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x01", 4)},
    Magic{Container::JpegXr, 0, std::string_view("II\xbc\x00", 4)},
    Magic{Container::Tiff, 0, std::string_view("II*\0", 4)},
    Magic{Container::Tiff, 0, std::string_view("MM\0*", 4)},
    Magic{Container::Tiff, 0, std::string_view("II+\0", 4)},  // BigTIFF
    Magic{Container::Tiff, 0, std::string_view("MM\0+", 4)},
    Magic{Container::Ico, 0, std::string_view("\0\0\1\0", 4)},
    Magic{Container::Cur, 0, std::string_view("\0\0\2\0", 4)},
    Magic{Container::Icns, 0, std::string_view("icns", 4)},
    Magic{Container::Qoi, 0, std::string_view("qoif", 4)},
    Magic{Container::Radiance, 0, std::string_view("#?RGBE", 6)},
    Magic{Container::Jpeg, 0, std::string_view("\xff\xd8\xff", 3)},
    Magic{Container::JpegXl, 0, std::string_view("\xff\x0a", 2)},  // a bare codestream
    Magic{Container::Bmp, 0, std::string_view("BM", 2)},
    Magic{Container::Bmp, 0, std::string_view("BA", 2)},  // OS/2 bitmap array
    // Two letters that text may start with: each of these also needs a header (checked below).
    Magic{Container::Pnm, 0, std::string_view("P1", 2)},
    Magic{Container::Pnm, 0, std::string_view("P2", 2)},
    Magic{Container::Pnm, 0, std::string_view("P3", 2)},
    Magic{Container::Pnm, 0, std::string_view("P4", 2)},
    Magic{Container::Pnm, 0, std::string_view("P5", 2)},
    Magic{Container::Pnm, 0, std::string_view("P6", 2)},
    Magic{Container::Pnm, 0, std::string_view("P7", 2)},
    Magic{Container::Pnm, 0, std::string_view("Pf", 2)},  // PFM, grey
    Magic{Container::Pnm, 0, std::string_view("PF", 2)},  // PFM, colour
    Magic{Container::Pcx, 0, std::string_view("\x0a", 1)},
};

bool matches(ByteView bytes, const Magic& m)
{
    if (bytes.size() < m.offset + m.bytes.size()) return false;
    return std::memcmp(bytes.data() + m.offset, m.bytes.data(), m.bytes.size()) == 0;
}

// An ISO base media file ("ftyp" box first) is a HEIF or AVIF image when its major or one of
// its compatible brands names one; AV1 wins over HEVC, and the generic image brands (mif1,
// msf1) without either go to the HEIF decoder, which finds out what the items hold.
Container sniffIsoMedia(ByteView bytes)
{
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return Container::Unknown;
    const std::size_t boxSize = loadBe32(bytes, 0);
    const std::size_t end = std::min(boxSize, bytes.size());
    auto anyBrand = [&](std::initializer_list<std::string_view> brands) {
        auto is = [&](std::size_t at) {
            return std::any_of(brands.begin(), brands.end(),
                               [&](std::string_view b) { return std::memcmp(bytes.data() + at, b.data(), 4) == 0; });
        };
        if (is(8)) return true;
        for (std::size_t at = 16; at + 4 <= end; at += 4)
            if (is(at)) return true;
        return false;
    };
    if (anyBrand({"crx "})) return Container::Raw;  // CR3
    if (anyBrand({"avif", "avis"})) return Container::Avif;
    if (anyBrand({"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"}))
        return Container::Heif;
    return Container::Unknown;
}

// Camera raw files whose own signature is not a TIFF header (or whose TIFF header is altered).
constexpr std::array kRawMagic{
    Magic{Container::Raw, 0, std::string_view("FUJIFILMCCD-RAW", 15)},  // RAF
    Magic{Container::Raw, 0, std::string_view("IIRO", 4)},              // ORF
    Magic{Container::Raw, 0, std::string_view("IIRS", 4)},              // ORF
    Magic{Container::Raw, 0, std::string_view("MMOR", 4)},              // ORF
    Magic{Container::Raw, 0, std::string_view("IIU\0", 4)},             // RW2, RWL
    Magic{Container::Raw, 6, std::string_view("HEAPCCDR", 8)},          // CRW
    Magic{Container::Raw, 0, std::string_view("FOVb", 4)},              // X3F
    Magic{Container::Raw, 0, std::string_view("\0MRM", 4)},             // MRW
    Magic{Container::Raw, 0, std::string_view("IIII\x01\0\0\0", 8)},    // IIQ
};

enum class TiffKind {
    Plain,
    CameraLike,  // a camera maker's name and a preview first: raw or not, LibRaw can tell
    Raw,         // names itself a camera raw file
};

// What a TIFF is: a camera raw file that names itself one (a DNG, with DNGVersion in the first
// directory; a CR2, with "CR" after the header), or a file from a camera maker whose first
// directory is a preview with the raw data further on (reduced-resolution subfile type, or
// SubIFDs, or the private data that Sony and others keep), or a plain TIFF. A TIFF that some
// program wrote from a camera's JPEG keeps the maker's name but none of these.
TiffKind tiffKind(ByteView bytes)
{
    if (bytes.size() < 16) return TiffKind::Plain;
    const bool little = bytes[0] == 'I';
    if (bytes[8] == 'C' && bytes[9] == 'R') return TiffKind::Raw;
    auto u16 = [&](std::size_t at) { return little ? loadLe16(bytes, at) : loadBe16(bytes, at); };
    auto u32 = [&](std::size_t at) { return std::size_t(little ? loadLe32(bytes, at) : loadBe32(bytes, at)); };
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd > bytes.size() - 2) return TiffKind::Plain;
    const unsigned count = u16(ifd);
    bool preview = false, cameraMaker = false;
    for (unsigned i = 0; i < count && ifd + 2 + 12 * (i + 1) <= bytes.size(); ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        const unsigned tag = u16(entry), type = u16(entry + 2);
        if (tag == 50706) return TiffKind::Raw;  // DNGVersion
        if (tag == 254 && ((type == 3 ? u16(entry + 8) : u32(entry + 8)) & 1) != 0)
            preview = true;                              // NewSubfileType: reduced
        if (tag == 330 || tag == 50740) preview = true;  // SubIFDs, DNGPrivateData
        if (tag == 271 && type == 2) {                   // Make, ASCII
            const std::size_t length = u32(entry + 4);
            const std::size_t at = length <= 4 ? entry + 8 : u32(entry + 8);
            if (at >= bytes.size()) continue;
            const std::string_view make(reinterpret_cast<const char*>(bytes.data() + at),
                                        std::min(length, bytes.size() - at));
            for (std::string_view maker :
                 {"NIKON",          "SONY",  "PENTAX",      "RICOH",   "SAMSUNG",   "Canon",    "KODAK",
                  "EASTMAN KODAK",  "Kodak", "Hasselblad",  "Leaf",    "Phase One", "Mamiya",   "Minolta",
                  "KONICA MINOLTA", "LEICA", "SEIKO EPSON", "OLYMPUS", "Panasonic", "FUJIFILM", "SIGMA"})
                if (make.substr(0, maker.size()) == maker) cameraMaker = true;
        }
    }
    return cameraMaker && preview ? TiffKind::CameraLike : TiffKind::Plain;
}

bool tiffSignature(ByteView bytes)
{
    for (const Magic& m : kMagic)
        if (m.container == Container::Tiff && matches(bytes, m)) return true;
    return false;
}

bool isTextSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "P1" to "P7", "Pf" and "PF" are a PNM header only when its fields follow, so that a text that
// starts with those letters is not taken for a picture: white space, then width, height and
// maxval (PBM has none; PFM a decimal scale) between white space and comments; PAM a line
// break and one of its keywords.
bool pnmHeaderFollows(ByteView b)
{
    std::size_t at = 2;
    auto skipSpace = [&] {
        while (at < b.size() && (isTextSpace(b[at]) || b[at] == '#')) {
            if (b[at] == '#') {
                while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
            } else {
                ++at;
            }
        }
    };
    auto endsToken = [&] { return at < b.size() && (isTextSpace(b[at]) || b[at] == '#'); };
    if (b[1] == '7') {
        if (at >= b.size() || (b[at] != '\n' && b[at] != '\r')) return false;
        skipSpace();
        for (std::string_view key : {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL", "TUPLTYPE", "ENDHDR"}) {
            if (b.size() - at > key.size() && std::memcmp(b.data() + at, key.data(), key.size()) == 0) {
                at += key.size();
                return endsToken();
            }
        }
        return false;
    }
    if (!endsToken()) return false;
    const bool pfm = b[1] == 'f' || b[1] == 'F', pbm = b[1] == '1' || b[1] == '4';
    for (int field = 0; field < (pbm ? 2 : 3); ++field) {
        skipSpace();
        const std::size_t start = at;
        auto fits = [&](std::uint8_t c) {
            return (c >= '0' && c <= '9') ||
                   (pfm && field == 2 && (c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'));
        };
        while (at < b.size() && fits(b[at])) ++at;
        if (at == start || !endsToken()) return false;
    }
    return true;
}

// A PCX header: its version, encoding, bits per plane and plane count are among the few that
// exist, and its window is not inverted. Its one-byte signature alone would take much else.
bool pcxHeaderFollows(ByteView b)
{
    if (b.size() < 128) return false;
    const unsigned version = b[1], encoding = b[2], bits = b[3], planes = b[65];
    return (version == 0 || (version >= 2 && version <= 5)) && encoding <= 1 &&
           (bits == 1 || bits == 2 || bits == 4 || bits == 8) && planes >= 1 && planes <= 4 &&
           loadLe16(b, 8) >= loadLe16(b, 4) && loadLe16(b, 10) >= loadLe16(b, 6) && loadLe16(b, 66) != 0;
}

// A cursor directory holds at least one entry, whose data lies past the directory. The check
// keeps an uncompressed true-colour TGA (which starts 00 00 02 00 00 00 as well, with no
// entries to count) from being taken for a cursor.
bool curHeaderFollows(ByteView b)
{
    if (b.size() < 22) return false;
    const std::size_t count = loadLe16(b, 4);
    return count >= 1 && b[9] == 0 && loadLe32(b, 18) >= 6 + 16 * count;
}

// TGA has no signature. Its 18-byte header is taken for one when every field holds a value a
// TGA writer gives it (text never does: its second byte would be 0 or 1); tried only when no
// signature matched.
bool looksLikeTga(ByteView b)
{
    if (b.size() < 18) return false;
    const unsigned mapType = b[1], type = b[2], mapEntryBits = b[7], bits = b[16], descriptor = b[17];
    if (mapType > 1 || loadLe16(b, 12) == 0 || loadLe16(b, 14) == 0 || (descriptor & 0xC0) != 0 ||
        (descriptor & 15) > 8)
        return false;
    if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
        return false;
    switch (type & ~8u) {
    case 1: return mapType == 1 && (bits == 8 || bits == 16);  // colour-mapped
    case 2: return bits == 15 || bits == 16 || bits == 24 || bits == 32;
    case 3: return bits == 8 || bits == 16;  // grey, or grey and alpha
    default: return false;
    }
}

// An SVG drawing is XML whose root element is <svg> (or <prefix:svg>): after an optional
// UTF-8 byte order mark, only white space, the XML declaration, processing instructions,
// comments and a document type (its internal subset too) may come before it. Any other text,
// XML with another root (an HTML page holding an <svg>) among it, is not taken for a drawing.
bool svgRootFollows(ByteView b)
{
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    std::size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    auto startsWith = [&](std::string_view s) { return text.substr(at, s.size()) == s; };
    auto skipPast = [&](std::string_view end) {
        const std::size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    for (;;) {
        while (at < text.size() && isTextSpace(std::uint8_t(text[at]))) ++at;
        if (at >= text.size() || text[at] != '<') return false;
        if (startsWith("<?")) {
            skipPast("?>");
        } else if (startsWith("<!--")) {
            skipPast("-->");
        } else if (startsWith("<!DOCTYPE")) {
            // Ends at the first '>' outside its internal subset ([...]) and its quoted strings.
            int depth = 0;
            char quote = 0;
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    --depth;
                } else if (c == '>' && depth <= 0) {
                    break;
                }
            }
            ++at;
        } else {
            // The root element: its name, with or without a namespace prefix.
            std::size_t end = at + 1;
            while (end < text.size() && !isTextSpace(std::uint8_t(text[end])) && text[end] != '>' && text[end] != '/')
                ++end;
            if (end >= text.size()) return false;
            const std::string_view name = text.substr(at + 1, end - at - 1);
            const std::size_t colon = name.find(':');
            return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == "svg";
        }
    }
}

}  // namespace

bool onlyLooksRaw(ByteView bytes) { return tiffSignature(bytes) && tiffKind(bytes) == TiffKind::CameraLike; }

Container sniff(ByteView bytes)
{
    if (const Container c = sniffIsoMedia(bytes); c != Container::Unknown) return c;
    for (const Magic& m : kRawMagic)
        if (matches(bytes, m)) return Container::Raw;
    for (const Magic& m : kMagic) {
        if (!matches(bytes, m)) continue;
        if (m.container == Container::Webp && (bytes.size() < 4 || std::memcmp(bytes.data(), "RIFF", 4) != 0)) continue;
        if (m.container == Container::Tiff && tiffKind(bytes) != TiffKind::Plain) return Container::Raw;
        if (m.container == Container::Pnm && !pnmHeaderFollows(bytes)) continue;
        if (m.container == Container::Pcx && !pcxHeaderFollows(bytes)) continue;
        if (m.container == Container::Cur && !curHeaderFollows(bytes)) continue;
        return m.container;
    }
    if (svgRootFollows(bytes)) return Container::Svg;
    if (looksLikeTga(bytes)) return Container::Tga;
    return Container::Unknown;
}

}  // namespace imaging
