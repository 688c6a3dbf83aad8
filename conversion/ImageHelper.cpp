#include "conversion/ImageHelper.h"

#include <array>
#include <optional>

#include "conversion/FileIO.h"
#include "conversion/FilePath.h"
#include "conversion/MemoryPolicy.h"
#include "imaging/colour.h"
#include "imaging/imaging.h"
#include "imaging/orientation.h"

namespace {

using imaging::Container;

// Set while the program loads, before main starts any thread: a program that calls
// ConvertImage gets the allocator policy its batches want without asking for it.
[[maybe_unused]] const bool kMemoryPolicySet = (UseConversionMemoryPolicy(), true);

// "ico" names no encoder of its own: the source's own container stays.
constexpr Container kSourcesOwn = Container::Unknown;

struct FormatRow {
    const char16_t* text;
    Container container;
};

// Looked up with the normalised text, exactly, in this order.
constexpr std::array kFormatTable{
    FormatRow{u"bmp", Container::Bmp},    FormatRow{u"png", Container::Png}, FormatRow{u"jpg", Container::Jpeg},
    FormatRow{u"jpeg", Container::Jpeg},  FormatRow{u"gif", Container::Gif}, FormatRow{u"tiff", Container::Tiff},
    FormatRow{u"wmp", Container::JpegXr}, FormatRow{u"ico", kSourcesOwn},
};

// Only A to Z are lowered (no other letter changes); then every character up to U+0020
// goes from both ends.
QString normaliseFormat(const QString& text)
{
    QString s = text;
    for (QChar& c : s)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    qsizetype begin = 0, end = s.size();
    while (begin < end && s[begin].unicode() <= 0x20) ++begin;
    while (end > begin && s[end - 1].unicode() <= 0x20) --end;
    return s.mid(begin, end - begin);
}

std::optional<Container> lookUp(const QString& normalised)
{
    for (const FormatRow& row : kFormatTable)
        if (normalised == QString::fromUtf16(row.text)) return row.container;
    return std::nullopt;
}

// The one place the output's name is made: beside the source, "_A." and the target's text.
QString outputPath(const QString& normalised, const QString& folder, const QString& baseName)
{
    return folder + baseName + QStringLiteral("_A.") + normalised;
}

PreparedConversion prepare(const QString& format, const QString& sourcePath, const QString& folder,
                           const QString& baseName, unsigned cores)
{
    PreparedConversion prepared;
    // Read first: a source that cannot be read fails whatever the format text, and one that
    // does not decode fails on either path below.
    auto source = fileio::readWholeFile(NativePath(sourcePath));
    if (!source) return prepared;
    const QString normalised = normaliseFormat(format);
    const auto target = lookUp(normalised);
    const std::string output = NativePath(outputPath(normalised, folder, baseName));

    // A copy when the target is the source's own format; with "ico" that holds only for
    // sources outside the encodable formats (icons among them). Both go by the container the
    // decode takes the content for (a TIFF that only looks like a camera's raw file is a
    // TIFF), settled once. A copy needs only the verdict that the source decodes, which some
    // codecs give for much less work than the frame.
    const Container container = imaging::settle(*source);
    imaging::DecodeLimits limits;
    limits.threads = cores;
    const bool copy = target && (*target == kSourcesOwn ? !imaging::canEncode(container) : *target == container);
    if (copy) {
        if (!imaging::checkAs(container, *source, limits).ok()) return prepared;
        prepared.output = std::move(*source);
        prepared.outputPath = output;
        return prepared;
    }

    auto loaded = imaging::decodeAs(container, *source, limits);
    if (!loaded || !target) return prepared;
    source.reset();  // the frame is all the encoder needs; this lowers the peak by the file's size

    const Container encoder = *target == kSourcesOwn ? container : *target;
    imaging::Frame& frame = loaded.value();
    // The orientation tag is not carried over, so the pixels are turned as viewers show them.
    auto upright = imaging::applyOrientation(std::move(frame.bitmap), frame.orientation);
    if (!upright) return prepared;
    // New encodings carry no profile: their samples must already be sRGB.
    if (!imaging::colour::toSrgb(upright.value(), frame.colour).ok()) return prepared;
    auto encoded = imaging::encode(encoder, upright.value());
    if (!encoded) return prepared;
    prepared.output = std::move(encoded).value();
    prepared.outputPath = output;
    return prepared;
}

}  // namespace

PreparedConversion PrepareConversion(const QString& format, const QString& sourcePath, const QString& folder,
                                     const QString& baseName, unsigned cores)
{
    try {
        return prepare(format, sourcePath, folder, baseName, cores);
    } catch (...) {
        // Nothing may escape to the caller: every failure is just a conversion that fails.
        return {};
    }
}

bool CommitConversion(PreparedConversion& prepared)
{
    if (prepared.outputPath.empty()) return false;
    bool written = false;
    try {
        written = fileio::writeWholeFile(prepared.outputPath, prepared.output);
    } catch (...) {}
    prepared.output = {};
    return written;
}

bool ConvertImage(const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName)
{
    PreparedConversion prepared = PrepareConversion(format, sourcePath, folder, baseName);
    return CommitConversion(prepared);
}

QString OutputPathOf(const QString& format, const QString& folder, const QString& baseName)
{
    const QString normalised = normaliseFormat(format);
    if (!lookUp(normalised)) return {};
    return outputPath(normalised, folder, baseName);
}
