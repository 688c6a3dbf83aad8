#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "imaging/bitmap.h"
#include "imaging/support/huge_pages.h"

using namespace imaging;

namespace {

// The VmFlags line of the mapping that holds address, from /proc/self/smaps ("" if none).
std::string vmFlagsAt(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(' ') != std::string::npos) {
            inside = at >= begin && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

bool hugePagesAvailable() { return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good(); }

}  // namespace

// The advice lands on the buffers that matter: the middle of a large frame and of a large
// byte buffer is in a range marked for huge pages ("hg"), a small frame's is not.
TEST(HugePages, LargeBuffersAreMarkedAndSmallOnesLeftAlone)
{
    if (!hugePagesAvailable()) GTEST_SKIP() << "no transparent huge pages here";
    auto large = Bitmap::create(4000, 3000, PixelFormat::Rgb8);
    ASSERT_TRUE(large);
    EXPECT_NE(vmFlagsAt(large->data() + large->byteSize() / 2).find(" hg"), std::string::npos);

    Bytes bytes;
    resizeLarge(bytes, 20 << 20);
    EXPECT_NE(vmFlagsAt(bytes.data() + bytes.size() / 2).find(" hg"), std::string::npos);
    resizeLarge(bytes, 50 << 20);  // a new block when it grows: marked too
    EXPECT_NE(vmFlagsAt(bytes.data() + bytes.size() / 2).find(" hg"), std::string::npos);

    auto small = Bitmap::create(300, 200, PixelFormat::Rgb8);
    ASSERT_TRUE(small);
    const std::string flags = vmFlagsAt(small->data());
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" hg"), std::string::npos);
}

TEST(HugePages, GrowingKeepsTheBytes)
{
    Bytes bytes;
    for (std::size_t size : {std::size_t{10}, std::size_t{5} << 20, std::size_t{12} << 20, std::size_t{3}}) {
        const std::size_t before = bytes.size();
        resizeLarge(bytes, size);
        ASSERT_EQ(bytes.size(), size);
        for (std::size_t i = 0; i < std::min(before, size); ++i)
            ASSERT_EQ(bytes[i], std::uint8_t(i * 7)) << "byte " << i << " growing to " << size;
        for (std::size_t i = before; i < size; ++i) {
            ASSERT_EQ(bytes[i], 0) << "new bytes are zero";
            bytes[i] = std::uint8_t(i * 7);
        }
    }
}
