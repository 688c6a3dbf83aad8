#include "localisation/IniFile.h"

#include <QFile>
#include <QFileInfo>

namespace ini {

namespace {

// Windows-1252 from 0x80 to 0x9F; every other byte is the code point of the same value.
// The five bytes the code page leaves undefined map to the C1 controls, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromCp1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[i] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : char16_t(b);
    }
    return text;
}

// Code units are copied as they are, unpaired surrogates included, as Windows keeps them.
QString fromUtf16(QByteArrayView bytes, bool bigEndian)
{
    QString text(bytes.size() / 2, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        out[i] = bigEndian ? char16_t(first << 8 | second) : char16_t(second << 8 | first);
    }
    return text;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char b = *p;
        int extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (b < 0x80) {
            ++p;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end - p <= extra || p[1] < low || p[1] > high) return false;
        for (int k = 2; k <= extra; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        p += extra + 1;
    }
    return true;
}

// The blanks the profile reader strips around names and values: those of C's isspace().
// Line ends never reach here; form feeds and vertical tabs do, in files from old editors.
bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

QStringView trimmed(QStringView s)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.sliced(begin, end - begin);
}

QStringView unquoted(QStringView value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.sliced(1, value.size() - 2);
    return value;
}

QString cut(QString text)
{
    if (text.size() > kMaxValueLength) text.truncate(kMaxValueLength);
    return text;
}

}  // namespace

QString decodeText(QByteArrayView bytes)
{
    if (bytes.startsWith("\xFF\xFE")) return fromUtf16(bytes.sliced(2), false);
    if (bytes.startsWith("\xFE\xFF")) return fromUtf16(bytes.sliced(2), true);
    // With its mark the file says it is UTF-8, so broken sequences become U+FFFD instead
    // of switching the whole file to Windows-1252.
    if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.sliced(3));
    if (isValidUtf8(bytes)) return QString::fromUtf8(bytes);
    return fromCp1252(bytes);
}

IniFile IniFile::load(const QString& path)
{
    if (!QFileInfo(path).isFile()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return parse(decodeText(bytes));
}

IniFile IniFile::parse(QStringView text)
{
    IniFile ini;
    Section* current = nullptr;  // lines before the first section belong to none
    qsizetype pos = 0;
    while (pos < text.size()) {
        qsizetype end = pos;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
        const QStringView line = trimmed(text.sliced(pos, end - pos));
        pos = end;
        while (pos < text.size() && (text[pos] == u'\r' || text[pos] == u'\n')) ++pos;
        if (line.isEmpty()) continue;

        if (line.front() == u'[') {
            const QStringView rest = line.sliced(1);
            const qsizetype close = rest.indexOf(u']');
            const QStringView name = trimmed(close < 0 ? rest : rest.first(close));
            ini.sections_.push_back({name.toString(), {}});
            current = &ini.sections_.back();
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!current || equals < 0) continue;
        current->entries.push_back(
            {trimmed(line.first(equals)).toString(), unquoted(trimmed(line.sliced(equals + 1))).toString()});
    }
    return ini;
}

std::optional<QString> IniFile::value(QStringView section, QStringView key) const
{
    for (const Section& s : sections_) {
        if (s.name.compare(section, Qt::CaseInsensitive) != 0) continue;
        // Only the first section of a name counts, even when a later one has the key.
        for (const Entry& e : s.entries)
            if (e.key.compare(key, Qt::CaseInsensitive) == 0) return cut(e.value);
        return std::nullopt;
    }
    return std::nullopt;
}

QString IniFile::string(QStringView section, QStringView key, const QString& fallback) const
{
    return value(section, key).value_or(cut(fallback));
}

std::optional<QString> readIniValue(const QString& path, const QString& section, const QString& key)
{
    return IniFile::load(path).value(section, key);
}

}  // namespace ini
