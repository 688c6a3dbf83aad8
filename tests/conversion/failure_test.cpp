// ConvertImage's failures: false, no output, nothing left behind, an old output intact.
#include <sys/stat.h>
#include <unistd.h>

#include "conversion/FileIO.h"
#include "conversion_test_support.h"
#include "source_fixtures.h"

using imaging::Container;
using testsupport::readFile;

namespace {

struct BadSource {
    const char* name;
    imaging::Bytes (*make)();
};

imaging::Bytes truncated(Container c)
{
    imaging::Bytes b = fixtures::sourceFile(c);
    b.resize(b.size() / 2);
    return b;
}

// A PNG header that claims 100000 × 100000 pixels, with a correct checksum.
imaging::Bytes absurdPng()
{
    imaging::Bytes png = fixtures::sourceFile(Container::Png);
    const imaging::Bytes ihdr{'I', 'H', 'D', 'R', 0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 2, 0, 0, 0};
    std::uint32_t crc = 0xffffffffu;
    for (std::uint8_t byte : ihdr) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    std::copy(ihdr.begin(), ihdr.end(), png.begin() + 12);
    for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    return png;
}

const BadSource kBadSources[] = {
    {"empty", [] { return imaging::Bytes{}; }},
    {"text", [] { return imaging::Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }},
    {"absurd_png_header", absurdPng},
    {"truncated_bmp", [] { return truncated(Container::Bmp); }},
    {"truncated_png", [] { return truncated(Container::Png); }},
    {"truncated_jpeg", [] { return truncated(Container::Jpeg); }},
    {"truncated_gif", [] { return truncated(Container::Gif); }},
    {"truncated_tiff", [] { return truncated(Container::Tiff); }},
    {"truncated_jxr", [] { return truncated(Container::JpegXr); }},
    {"truncated_ico", [] { return truncated(Container::Ico); }},
    {"truncated_webp", [] { return truncated(Container::Webp); }},
};

class BadSourceFile : public ConversionFolder, public ::testing::WithParamInterface<BadSource> {};

TEST_P(BadSourceFile, FailsWithoutOutputForEveryFormat)
{
    const auto source = put("bad.img", GetParam().make());
    for (const char* format : {"Png", "Jpg", "Bmp", "Gif", "Tiff", "Wmp", "Ico"}) {
        SCOPED_TRACE(format);
        EXPECT_FALSE(convert(format, source));
        EXPECT_EQ(entries().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Conversion, BadSourceFile, ::testing::ValuesIn(kBadSources),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversionFolder, MissingSourcesAndFoldersFail)
{
    std::filesystem::create_directory(dir_ / "album.png");
    EXPECT_FALSE(convert("Png", dir_ / "album.png"));
    EXPECT_FALSE(convert("Png", dir_ / "missing.png"));
    EXPECT_EQ(entries(), std::set<std::string>{"album.png"});
}

TEST_F(ConversionFolder, AnOutputFolderThatDoesNotExistFails)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    EXPECT_FALSE(ConvertImage("Bmp", QString::fromStdString(source.string()), folder() + "nowhere/", "pic"));
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ConversionFolder, AReadOnlyOutputIsKeptAndFails)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    const auto output = put("pic_A.bmp", imaging::Bytes{'k', 'e', 'e', 'p'});
    std::filesystem::permissions(output, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    EXPECT_FALSE(convert("Bmp", source));
    EXPECT_EQ(readFile(output), (imaging::Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ConversionFolder, AFolderInTheOutputsPlaceFails)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    std::filesystem::create_directory(dir_ / "pic_A.bmp");
    EXPECT_FALSE(convert("Bmp", source));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "pic_A.bmp"));
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ConversionFolder, ASymbolicLinkAtTheOutputIsReplacedNotFollowed)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    const auto victim = put("victim.txt", imaging::Bytes{'s', 'a', 'f', 'e'});
    std::filesystem::create_symlink(victim, dir_ / "pic_A.bmp");
    ASSERT_TRUE(convert("Bmp", source));
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "pic_A.bmp"));
    EXPECT_EQ(imaging::sniff(readFile(dir_ / "pic_A.bmp")), Container::Bmp);
    EXPECT_EQ(readFile(victim), (imaging::Bytes{'s', 'a', 'f', 'e'}));
}

TEST_F(ConversionFolder, AFailedWriteKeepsTheOldOutputAndLeavesNoTemporaryFile)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    const auto output = put("pic_A.bmp", imaging::Bytes{'o', 'l', 'd'});
    fileio::setWriteFunctionForTesting(failAfterFirstByte);
    const bool converted = convert("Bmp", source);
    const bool copied = convert("Png", source);
    fileio::setWriteFunctionForTesting(nullptr);
    EXPECT_FALSE(converted);
    EXPECT_FALSE(copied);
    EXPECT_EQ(readFile(output), (imaging::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(), (std::set<std::string>{"pic.png", "pic_A.bmp"}));
}

TEST_F(ConversionFolder, AnOutputKeepsTheModeOfTheFileItReplaces)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    const auto output = put("pic_A.bmp", imaging::Bytes{'o', 'l', 'd'});
    ::chmod(output.c_str(), 0640);
    ASSERT_TRUE(convert("Bmp", source));
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
