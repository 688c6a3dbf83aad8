#include "imaging/formats/heif_boxes.h"

#include <cstring>
#include <optional>

namespace imaging::heif {

namespace {

struct Box {
    char type[4];
    ByteView payload;
};

// The next box of a run of boxes at at, or nothing at its end or at a box that does not fit.
std::optional<Box> nextBox(ByteView run, std::size_t& at)
{
    if (run.size() - at < 8) return std::nullopt;
    std::uint64_t size = loadBe32(run, at);
    std::size_t header = 8;
    if (size == 1) {
        if (run.size() - at < 16) return std::nullopt;
        size = std::uint64_t(loadBe32(run, at + 8)) << 32 | loadBe32(run, at + 12);
        header = 16;
    } else if (size == 0) {
        size = run.size() - at;  // to the end of the run
    }
    if (size < header || size > run.size() - at) return std::nullopt;
    Box box;
    std::memcpy(box.type, run.data() + at + 4, 4);
    box.payload = run.subspan(at + header, std::size_t(size) - header);
    at += std::size_t(size);
    return box;
}

std::optional<ByteView> child(ByteView run, const char* type)
{
    std::size_t at = 0;
    while (auto box = nextBox(run, at))
        if (std::memcmp(box->type, type, 4) == 0) return box->payload;
    return std::nullopt;
}

}  // namespace

CodedChroma codedChroma(ByteView file)
{
    auto meta = child(file, "meta");
    if (!meta || meta->size() < 4) return CodedChroma::Unknown;
    auto iprp = child(meta->subspan(4), "iprp");  // meta is a full box: version and flags first
    auto ipco = iprp ? child(*iprp, "ipco") : std::nullopt;
    if (!ipco) return CodedChroma::Unknown;
    CodedChroma colour = CodedChroma::Unknown;
    bool grey = false;
    std::size_t at = 0;
    while (auto box = nextBox(*ipco, at)) {
        CodedChroma c = CodedChroma::Unknown;
        if (std::memcmp(box->type, "hvcC", 4) == 0 && box->payload.size() > 16) {
            // chroma_format_idc, the low two bits of the 17th byte: 0 grey, then 4:2:0, 4:2:2, 4:4:4.
            const CodedChroma byIdc[4] = {CodedChroma::Monochrome, CodedChroma::C420, CodedChroma::C422,
                                          CodedChroma::C444};
            c = byIdc[box->payload[16] & 3];
        } else if (std::memcmp(box->type, "av1C", 4) == 0 && box->payload.size() > 2) {
            // The third byte: monochrome, then subsampling across and down.
            const std::uint8_t b = box->payload[2];
            c = b & 0x10   ? CodedChroma::Monochrome
                : b & 0x08 ? (b & 0x04 ? CodedChroma::C420 : CodedChroma::C422)
                           : CodedChroma::C444;
        } else {
            continue;
        }
        if (c == CodedChroma::Monochrome) {
            grey = true;
        } else if (colour == CodedChroma::Unknown) {
            colour = c;
        } else if (colour != c) {
            return CodedChroma::Unknown;
        }
    }
    return colour != CodedChroma::Unknown ? colour : grey ? CodedChroma::Monochrome : CodedChroma::Unknown;
}

}  // namespace imaging::heif
