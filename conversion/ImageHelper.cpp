#include "conversion/ImageHelper.h"

#include <QFile>

#include <array>
#include <optional>

#include "conversion/FileIO.h"
#include "imaging/colour.h"
#include "imaging/imaging.h"
#include "imaging/orientation.h"

namespace {

using imaging::Container;

// The image formats a loaded source is classified into; Other covers every decodable
// format without an encoder of its own (icons, WebP).
enum class ImageFormat { Bmp, Png, Jpeg, Gif, Tiff, WMPhoto, Other };

struct FormatRow {
    const char16_t* text;
    ImageFormat format;
};

// Looked up with the normalised text, exactly, in this order.
constexpr std::array kFormatTable{
    FormatRow{u"bmp", ImageFormat::Bmp},   FormatRow{u"png", ImageFormat::Png},
    FormatRow{u"jpg", ImageFormat::Jpeg},  FormatRow{u"jpeg", ImageFormat::Jpeg},
    FormatRow{u"gif", ImageFormat::Gif},   FormatRow{u"tiff", ImageFormat::Tiff},
    FormatRow{u"wmp", ImageFormat::WMPhoto}, FormatRow{u"ico", ImageFormat::Other},
};

ImageFormat classify(Container container)
{
    switch (container) {
    case Container::Bmp: return ImageFormat::Bmp;
    case Container::Png: return ImageFormat::Png;
    case Container::Jpeg: return ImageFormat::Jpeg;
    case Container::Gif: return ImageFormat::Gif;
    case Container::Tiff: return ImageFormat::Tiff;
    case Container::JpegXr: return ImageFormat::WMPhoto;
    default: return ImageFormat::Other;
    }
}

Container encoderOf(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Bmp: return Container::Bmp;
    case ImageFormat::Png: return Container::Png;
    case ImageFormat::Jpeg: return Container::Jpeg;
    case ImageFormat::Gif: return Container::Gif;
    case ImageFormat::Tiff: return Container::Tiff;
    case ImageFormat::WMPhoto: return Container::JpegXr;
    case ImageFormat::Other: break;
    }
    return Container::Unknown;
}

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

std::optional<ImageFormat> lookUp(const QString& normalised)
{
    for (const FormatRow& row : kFormatTable)
        if (normalised == QString::fromUtf16(row.text)) return row.format;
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
    const ImageFormat sourceFormat = classify(loaded->container);

    // "ico" sets no encoder of its own: the source's encoder stays, so only sources outside
    // the encodable formats (icons among them) are copied.
    const bool copy = *target == sourceFormat;
    if (copy) return fileio::writeWholeFile(outputPath, *source);
    source.reset();  // the frame is all the encoder needs; this lowers the peak by the file's size

    const Container encoder = *target == ImageFormat::Other ? loaded->container : encoderOf(*target);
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
