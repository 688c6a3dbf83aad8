// A reader for INI files that reads them the way the Windows profile functions do, so
// that language files written for the Windows program read the same here. QSettings is
// not used on purpose: it unescapes values, splits lists at commas and treats sections
// differently.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace ini {

// The Windows program reads values into a buffer of 2048 characters, terminator included.
inline constexpr qsizetype kMaxValueLength = 2047;

// The text of a whole file: UTF-16 (either byte order) after its byte-order mark, UTF-8
// after its mark, UTF-8 without a mark when every byte sequence is valid, else
// Windows-1252.
QString decodeText(QByteArrayView bytes);

class IniFile {
public:
    // An absent, unreadable or non-regular file (a folder, a pipe) reads as empty.
    static IniFile load(const QString& path);
    static IniFile parse(QStringView text);

    // The first matching key of the first section of that name, names compared without
    // regard to letter case; the value is cut to kMaxValueLength.
    std::optional<QString> value(QStringView section, QStringView key) const;

    // As value(), but an absent section or key gives fallback, cut the same way.
    QString string(QStringView section, QStringView key, const QString& fallback) const;

private:
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
    };
    std::vector<Section> sections_;
};

std::optional<QString> readIniValue(const QString& path, const QString& section, const QString& key);

}  // namespace ini
