// Whole-file reads: exactly the file's bytes, whatever its size says.
#include <gtest/gtest.h>

#include <fstream>

#include "conversion/FileIO.h"
#include "support/fixtures.h"

namespace {

TEST(FileIO, ReadsExactlyTheBytesOfFilesOfEverySize)
{
    testsupport::TempDir dir;
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, (5u << 20) + 3}) {
        SCOPED_TRACE(size);
        imaging::Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 131 + i / 251);
        testsupport::writeFile(dir / "f", bytes);
        const auto read = fileio::readWholeFile((dir / "f").string());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, bytes);
    }
}

// A file that holds more than its size says (as one growing while it is read does): the
// bytes past the stated size are read too. Files under /proc state a size of 0.
TEST(FileIO, ReadsOnPastTheStatedSize)
{
    std::ifstream in("/proc/self/status");
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    const auto read = fileio::readWholeFile("/proc/self/status");
    ASSERT_TRUE(read.has_value());
    // The process's own figures may move between the two reads; its name and the fields do not.
    EXPECT_GT(read->size(), expected.size() / 2);
    EXPECT_EQ(std::string(read->begin(), read->begin() + 5), "Name:");
}

}  // namespace
