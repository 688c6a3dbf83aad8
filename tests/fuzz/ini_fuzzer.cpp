// The INI reader over any bytes: decoding the text, parsing it, and looking up keys that the
// input itself names (so lookups reach the sections and keys the fuzzer invents).
#include <cstddef>
#include <cstdint>

#include "localisation/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = ini::decodeText(bytes);
    const ini::IniFile file = ini::IniFile::parse(text);
    // Every "[name]" followed by "key=" pair in the text makes a lookup of that name and key.
    const QStringView view(text);
    for (qsizetype open = view.indexOf(u'['); open >= 0 && open + 1 < view.size();
         open = view.indexOf(u'[', open + 1)) {
        const qsizetype close = view.indexOf(u']', open);
        const qsizetype equals = view.indexOf(u'=', open);
        if (close < 0 || equals < 0) break;
        const QStringView section = view.sliced(open + 1, close - open - 1);
        const qsizetype lineStart = view.lastIndexOf(u'\n', equals) + 1;
        const QStringView key = view.sliced(lineStart, equals - lineStart);
        const QString value = file.string(section, key, QStringLiteral("fallback"));
        if (value.size() > ini::kMaxValueLength) __builtin_trap();  // values are always cut
    }
    return 0;
}
