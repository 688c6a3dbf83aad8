// The INI reader against the rules of the Windows profile functions it stands in for.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <random>

#include <sys/stat.h>

#include "localisation/IniFile.h"

namespace {

using ini::IniFile;
using ini::readIniValue;

struct ReadCase {
    const char* name;
    QByteArray bytes;
    QString section;
    QString key;
    std::optional<QString> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

QByteArray utf16(const QString& text, bool bigEndian)
{
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar c : text) {
        const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xFF);
        bytes.append(bigEndian ? high : low).append(bigEndian ? low : high);
    }
    return bytes;
}

const QString kT = QStringLiteral("T");
const QString kK = QStringLiteral("k");
const QString kLong(3000, u'x');
const QString kCut(ini::kMaxValueLength, u'x');

const ReadCase kReadCases[] = {
    {"LineFeeds", "[T]\nk=v\n", kT, kK, u"v"_qs},
    {"CarriageReturns", "[T]\rk=v\r", kT, kK, u"v"_qs},
    {"CrLf", "[T]\r\nk=v\r\n", kT, kK, u"v"_qs},
    {"MixedRunsOfLineEnds", "[T]\n\r\r\n\nj=w\r\r\rk=v", kT, kK, u"v"_qs},
    {"BlanksAroundEverything", " \t[ \tT \t] \t\n \t k \t= \t v  a \t \r\n", kT, kK, u"v  a"_qs},
    {"BlanksInsideKeyKept", "[T]\nmy key = v", kT, u"my key"_qs, u"v"_qs},
    {"VerticalTabsAndFormFeedsAreBlanks", "\f[\vT\f]\v\n\v\tk\f=\vTotal\t\v\r\n", kT, kK, u"Total"_qs},
    {"VerticalTabsAndFormFeedsInsideKept", "[T]\nk=a\v\fb", kT, kK, u"a\v\fb"_qs},
    {"QuotesInsideTrimmedBlanksRemoved", "[T]\nk=\f\"\vv\v\"\v", kT, kK, u"\vv\v"_qs},
    {"SectionAndKeyIgnoreCase", "[tRaNsLaTiOnS]\nKEY.caption=v", u"Translations"_qs, u"key.Caption"_qs, u"v"_qs},
    {"FirstSectionOnlyIsSearched", "[T]\na=1\n[t]\nk=2", kT, kK, std::nullopt},
    {"FirstKeyWins", "[T]\nk=1\nK=2\n", kT, kK, u"1"_qs},
    {"SectionWithoutClosingBracket", "[T \nk=v", kT, kK, u"v"_qs},
    {"TextAfterSectionIgnored", "[T] more] text\nk=v", kT, kK, u"v"_qs},
    {"KeysBeforeAnySectionBelongToNone", "k=v\n[T]\n", kT, kK, std::nullopt},
    {"LineWithoutEqualsIsNoEntry", "[T]\nk\nk=v", kT, kK, u"v"_qs},
    {"SplitAtFirstEquals", "[T]\nk = a = b", kT, kK, u"a = b"_qs},
    {"DoubleQuotesRemoved", "[T]\nk=\" v \"", kT, kK, u" v "_qs},
    {"SingleQuotesRemoved", "[T]\nk='v'", kT, kK, u"v"_qs},
    {"OnlyOneOuterPairRemoved", "[T]\nk=\"\"v\"\"", kT, kK, u"\"v\""_qs},
    {"UnmatchedQuotesKept", "[T]\nk=\"v'", kT, kK, u"\"v'"_qs},
    {"LoneQuoteKept", "[T]\nk=\"", kT, kK, u"\""_qs},
    {"QuotedEmptyValue", "[T]\nk=''", kT, kK, u""_qs},
    {"SemicolonAndHashArePartOfValue", "[T]\nk=a ; b # c", kT, kK, u"a ; b # c"_qs},
    {"CommentLineIsJustAnOddKey", "[T]\n;k=v", kT, kK, std::nullopt},
    {"NoEscapesOrVariables", "[T]\nk=a\\nb %PATH% $HOME \\\"", kT, kK, u"a\\nb %PATH% $HOME \\\""_qs},
    {"EmptyValueIsPresent", "[T]\nk=\nj=w", kT, kK, u""_qs},
    {"MissingKey", "[T]\nj=w", kT, kK, std::nullopt},
    {"MissingSection", "[U]\nk=v", kT, kK, std::nullopt},
    {"EmptyFile", "", kT, kK, std::nullopt},
    {"LongValueCut", "[T]\nk=" + kLong.toLatin1(), kT, kK, kCut},
    {"QuotesRemovedBeforeCut", "[T]\nk=\"" + kLong.toLatin1() + "\"", kT, kK, kCut},
    {"Utf16LittleEndian", utf16(u"[T]\r\nk=Größe 日本\r\n"_qs, false), kT, kK, u"Größe 日本"_qs},
    {"Utf16BigEndian", utf16(u"[T]\r\nk=Größe 日本\r\n"_qs, true), kT, kK, u"Größe 日本"_qs},
    {"Utf16OddByteDropped", utf16(u"[T]\nk=ab"_qs, false) + "\x01", kT, kK, u"ab"_qs},
    {"Utf8WithMark", "\xEF\xBB\xBF[T]\nk=Größe 日本", kT, kK, u"Größe 日本"_qs},
    {"Utf8MarkStaysUtf8WhenBroken", "\xEF\xBB\xBF[T]\nk=\xC3\xA9\xFF", kT, kK, u"é\uFFFD"_qs},
    {"Utf8WithoutMark", "[T]\nk=Größe 日本 😀", kT, kK, u"Größe 日本 😀"_qs},
    {"Windows1252", "[T]\nk=\x80\x8A\x9F\xA0\xE9\xFF", kT, kK, u"€ŠŸ\u00A0éÿ"_qs},
    {"Windows1252UndefinedBytes", "[T]\nk=\x81\x8D\x8F\x90\x9D", kT, kK, u"\u0081\u008D\u008F\u0090\u009D"_qs},
    {"OverlongUtf8IsWindows1252", "[T]\nk=\xC0\xAF", kT, kK, u"À¯"_qs},
    {"EncodedSurrogateIsWindows1252", "[T]\nk=\xED\xA0\x80", kT, kK, u"í\u00A0€"_qs},
    {"TruncatedUtf8IsWindows1252", "[T]\nk=\xE2\x82", kT, kK, u"â‚"_qs},
    {"NulKeptInsideValue", QByteArray("[T]\nk=a\0b", 9), kT, kK, QString::fromUtf16(u"a\0b", 3)},
};

class ReadIni : public testing::TestWithParam<ReadCase> {
protected:
    QTemporaryDir dir;
};

TEST_P(ReadIni, GivesWhatWindowsGives)
{
    const ReadCase& c = GetParam();
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("case.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(c.bytes), c.bytes.size());
    file.close();

    EXPECT_EQ(readIniValue(path, c.section, c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadIni, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadIniFallback, AbsentGivesFallbackCutPresentGivesValue)
{
    const IniFile file = IniFile::parse(u"[T]\nempty=\nk=v"_qs);
    EXPECT_EQ(file.string(kT, u"missing"_qs, kLong), kCut);
    EXPECT_EQ(file.string(u"U"_qs, kK, u"def"_qs), u"def"_qs);
    EXPECT_EQ(file.string(kT, kK, kLong), u"v"_qs);
    EXPECT_EQ(file.string(kT, u"empty"_qs, u"def"_qs), QString());
}

TEST(ReadIniFiles, FolderPipeAbsentAndUnreadableAreAbsent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"Folder.ini"_qs));
    EXPECT_EQ(readIniValue(dir.filePath(u"Folder.ini"_qs), kT, kK), std::nullopt);
    EXPECT_EQ(readIniValue(dir.filePath(u"Missing.ini"_qs), kT, kK), std::nullopt);
    // A pipe nobody writes to would block a reader that opened it.
    const QString pipe = dir.filePath(u"Pipe.ini"_qs);
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    EXPECT_EQ(readIniValue(pipe, kT, kK), std::nullopt);

    const QString locked = dir.filePath(u"Locked.ini"_qs);
    QFile file(locked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[T]\nk=v\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::Permissions()));
    if (QFile(locked).open(QIODevice::ReadOnly)) GTEST_SKIP() << "running with rights that read any file";
    EXPECT_EQ(readIniValue(locked, kT, kK), std::nullopt);
}

// Arbitrary bytes, biased towards the characters the reader looks at, never crash it, and
// whatever it finds obeys its rules: part of a single line, within the cut.
TEST(ReadIniBytes, AnyBytesParseSafely)
{
    std::mt19937 random(20130619);
    const char interesting[] = {'[',  ']', '=', '\r', '\n',   ' ',    '\t',   '"',
                                '\'', 'k', 'T', '\0', '\xFF', '\xFE', '\xC3', '\x80'};
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes(int(random() % 300), Qt::Uninitialized);
        for (char& b : bytes) b = random() % 2 ? interesting[random() % sizeof interesting] : char(random());
        if (round % 3 == 0) bytes.prepend(round % 2 ? "\xFF\xFE" : "[T]\n");
        const IniFile file = IniFile::parse(ini::decodeText(bytes));
        if (const auto value = file.value(kT, kK)) {
            EXPECT_LE(value->size(), ini::kMaxValueLength);
            EXPECT_FALSE(value->contains(u'\n') || value->contains(u'\r'));
        }
    }
}

}  // namespace
