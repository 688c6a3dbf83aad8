// Writing an output into a folder that refuses new files: over the existing output in
// place where that is writable, and failure everywhere else.
#include <cerrno>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "conversion/FileIO.h"
#include "conversion_test_support.h"
#include "source_fixtures.h"

using imaging::Container;
using testsupport::readFile;

namespace {

// The error the refused temporary file gives; each case sets it before writing.
thread_local int g_refusal = 0;
int refuseTemp(char*)
{
    errno = g_refusal;
    return -1;
}

// Puts the seams back however a test ends.
struct Seams {
    explicit Seams(int refusal)
    {
        g_refusal = refusal;
        fileio::setMakeTempFunctionForTesting(refuseTemp);
    }
    ~Seams()
    {
        fileio::setMakeTempFunctionForTesting(nullptr);
        fileio::setWriteFunctionForTesting(nullptr);
    }
};

enum class Output { Absent, Writable, ReadOnly, Symlink, HardLink };

struct RefusedCase {
    const char* name;
    int refusal;
    Output output;
    bool written;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    {"AccessDeniedOverwritesInPlace", EACCES, Output::Writable, true},
    {"NotPermittedOverwritesInPlace", EPERM, Output::Writable, true},
    {"NoOutputToWriteOver", EACCES, Output::Absent, false},
    {"ReadOnlyOutputStays", EACCES, Output::ReadOnly, false},
    {"SymlinkIsNotWrittenThrough", EACCES, Output::Symlink, false},
    {"HardLinkIsNotWrittenThrough", EACCES, Output::HardLink, false},
    {"FullDiskKeepsTheOldOutput", ENOSPC, Output::Writable, false},
    {"QuotaKeepsTheOldOutput", EDQUOT, Output::Writable, false},
    {"ReadOnlyFileSystemKeepsTheOldOutput", EROFS, Output::Writable, false},
    {"NoDescriptorsKeepsTheOldOutput", EMFILE, Output::Writable, false},
};

class RefusedTempFile : public ConversionFolder, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTempFile, WritesInPlaceOnlyOverAWritableRegularOutput)
{
    const RefusedCase& c = GetParam();
    // Longer than the new bytes, so that what is left of it would show.
    const imaging::Bytes old(100, 'o');
    const imaging::Bytes fresh{'n', 'e', 'w'};
    const auto output = dir_ / "out_A.png";
    const auto victim = put("victim.txt", old);
    if (c.output == Output::Writable || c.output == Output::ReadOnly) put("out_A.png", old);
    if (c.output == Output::ReadOnly) ::chmod(output.c_str(), 0444);
    if (c.output == Output::Symlink) std::filesystem::create_symlink(victim, output);
    if (c.output == Output::HardLink) std::filesystem::create_hard_link(victim, output);
    const auto before = entries();

    Seams seams(c.refusal);
    EXPECT_EQ(fileio::writeWholeFile(output.string(), fresh), c.written);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readFile(victim), old);
    if (c.output == Output::Symlink) {
        EXPECT_TRUE(std::filesystem::is_symlink(output));
    } else if (c.output == Output::HardLink) {
        EXPECT_EQ(readFile(output), old);
    } else if (c.output != Output::Absent) {
        EXPECT_EQ(readFile(output), c.written ? fresh : old);
    }
}

INSTANTIATE_TEST_SUITE_P(FileIO, RefusedTempFile, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversionFolder, InPlaceWriteGrowsAShorterOutputAndKeepsItsMode)
{
    const auto output = put("out_A.png", imaging::Bytes{'o'});
    ::chmod(output.c_str(), 0640);
    const imaging::Bytes fresh(70000, 'n');
    Seams seams(EACCES);
    ASSERT_TRUE(fileio::writeWholeFile(output.string(), fresh));
    EXPECT_EQ(readFile(output), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConversionFolder, InPlaceWriteThatFailsHalfWayIsAFailure)
{
    const auto output = put("out_A.png", imaging::Bytes{'o', 'l', 'd'});
    Seams seams(EACCES);
    fileio::setWriteFunctionForTesting(failAfterFirstByte);
    EXPECT_FALSE(fileio::writeWholeFile(output.string(), imaging::Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(entries(), std::set<std::string>{"out_A.png"});
}

// The whole conversion, into a folder whose temporary file is refused.
TEST_F(ConversionFolder, ConversionOverAnExistingOutputSucceedsInARefusingFolder)
{
    const auto source = put("pic.png", fixtures::sourceFile(Container::Png));
    const auto output = put("pic_A.bmp", imaging::Bytes(5000, 'o'));
    Seams seams(EACCES);
    ASSERT_TRUE(convert("Bmp", source));
    EXPECT_EQ(imaging::sniff(readFile(output)), Container::Bmp);
    EXPECT_EQ(decodeFile(output).frame.bitmap.width(), decodeFile(source).frame.bitmap.width());
    EXPECT_FALSE(convert("Bmp", put("other.png", fixtures::sourceFile(Container::Png))));
    EXPECT_EQ(entries(), (std::set<std::string>{"other.png", "pic.png", "pic_A.bmp"}));
}

// The same with a real folder without write permission, where the permission bits bind.
TEST_F(ConversionFolder, AFolderWithoutWritePermissionTakesTheOutputInPlace)
{
    const auto output = put("out_A.png", imaging::Bytes(10, 'o'));
    ::chmod(dir_.path().c_str(), 0555);
    const bool bitsBind = !std::ofstream(dir_ / "probe");
    std::filesystem::remove(dir_ / "probe");
    if (!bitsBind) {
        ::chmod(dir_.path().c_str(), 0755);
        GTEST_SKIP() << "running with rights that create files in any folder";
    }
    const bool written = fileio::writeWholeFile(output.string(), imaging::Bytes{'n', 'e', 'w'});
    ::chmod(dir_.path().c_str(), 0755);
    EXPECT_TRUE(written);
    EXPECT_EQ(readFile(output), (imaging::Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(entries(), std::set<std::string>{"out_A.png"});
}

}  // namespace
