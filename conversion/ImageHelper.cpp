#include "conversion/ImageHelper.h"

#include <QFile>

#include <array>
#include <optional>

#include "conversion/FileIO.h"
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
    FormatRow{u"bmp", Container::Bmp},  FormatRow{u"png", Container::Png},     FormatRow{u"jpg", Container::Jpeg},
    FormatRow{u"jpeg", Container::Jpeg}, FormatRow{u"gif", Container::Gif},    FormatRow{u"tiff", Container::Tiff},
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

bool convert(const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName)
{
    // Load first: a source that cannot be read or decoded fails whatever the format text.
    auto source = fileio::readWholeFile(QFile::encodeName(sourcePath).toStdString());
    if (!source) return false;
    auto loaded = imaging::decode(*source);
    if (!loaded) return false;

    const QString normalised = normaliseFormat(format);
    const auto target = lookUp(normalised);
    if (!target) return false;

    const std::string outputPath = QFile::encodeName(folder + baseName + QStringLiteral("_A.") + normalised).toStdString();
    // A copy when the target is the source's own format; with "ico" that holds only for
    // sources outside the encodable formats (icons among them).
    const bool copy = *target == kSourcesOwn ? !imaging::canEncode(loaded->container) : *target == loaded->container;
    if (copy) return fileio::writeWholeFile(outputPath, *source);
    source.reset();  // the frame is all the encoder needs; this lowers the peak by the file's size

    const Container encoder = *target == kSourcesOwn ? loaded->container : *target;
    imaging::Frame& frame = loaded->frame;
    // The orientation tag is not carried over, so the pixels are turned as viewers show them.
    auto upright = imaging::applyOrientation(std::move(frame.bitmap), frame.orientation);
    if (!upright) return false;
    // New encodings carry no profile: their samples must already be sRGB.
    if (!imaging::colour::toSrgb(upright.value(), frame.colour).ok()) return false;
    const auto encoded = imaging::encode(encoder, upright.value());
    if (!encoded) return false;
    return fileio::writeWholeFile(outputPath, encoded.value());
}

}  // namespace

bool ConvertImage(const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName)
{
    try {
        return convert(format, sourcePath, folder, baseName);
    } catch (...) {
        // Nothing may escape to the caller: every failure is just false.
        return false;
    }
}
