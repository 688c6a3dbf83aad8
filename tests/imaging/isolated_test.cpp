// The isolated child process that the decoders with a history of memory faults run in: what
// it writes comes back whole, its crashes, hangs and memory bound fail the one run and leave
// this process running.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "imaging/support/isolated.h"
#include "support/sanitizer.h"

namespace {

using namespace imaging;

TEST(IsolatedRun, HandsBackWhatTheChildWrote)
{
    isolated::SharedBuffer buffer(100000);
    ASSERT_NE(buffer.data(), nullptr);
    int parentOnly = 1;
    const isolated::Outcome s = isolated::run(
        buffer,
        [&](isolated::SharedBuffer& b) {
            for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = std::uint8_t(i * 7 + (i >> 8));
            parentOnly = 2;  // the child's own copy
            return true;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(parentOnly, 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) wrong += buffer.data()[i] != std::uint8_t(i * 7 + (i >> 8));
    EXPECT_EQ(wrong, 0u);
}

TEST(IsolatedRun, FailuresOfTheChildFailTheRun)
{
    struct Case {
        const char* name;
        std::function<bool(isolated::SharedBuffer&)> work;
        std::chrono::milliseconds limit;
        isolated::Ending ending;
    };
    using isolated::Ending;
    const Case cases[] = {
        {"returns false", [](isolated::SharedBuffer&) { return false; }, std::chrono::seconds(10), Ending::Failed},
        {"segmentation fault",
         [](isolated::SharedBuffer&) {
             std::raise(SIGSEGV);
             return true;
         },
         std::chrono::seconds(10), Ending::Crashed},
        {"abort", [](isolated::SharedBuffer&) -> bool { std::abort(); }, std::chrono::seconds(10), Ending::Crashed},
        {"throws", [](isolated::SharedBuffer&) -> bool { throw std::runtime_error("no"); }, std::chrono::seconds(10),
         Ending::Failed},
        {"runs out of memory", [](isolated::SharedBuffer&) -> bool { throw std::bad_alloc(); },
         std::chrono::seconds(10), Ending::OutOfMemory},
        {"hangs",
         [](isolated::SharedBuffer&) {
             for (;;) pause();
             return true;
         },
         std::chrono::milliseconds(300), Ending::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isolated::SharedBuffer buffer(64);
        const isolated::Outcome s = isolated::run(buffer, c.work, c.limit);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(int(s.ending), int(c.ending)) << s.message;
        EXPECT_FALSE(s.message.empty());
    }
    // Still here, and the next run works.
    isolated::SharedBuffer buffer(8);
    EXPECT_TRUE(isolated::run(
                    buffer,
                    [](isolated::SharedBuffer& b) {
                        b.data()[0] = 42;
                        return true;
                    },
                    std::chrono::seconds(10))
                    .ok());
    EXPECT_EQ(buffer.data()[0], 42);
}

TEST(IsolatedRun, MemoryBoundStopsAChildThatAllocatesPastIt)
{
    if (kAddressSanitizer) GTEST_SKIP() << "the bound is not applied under AddressSanitizer";
    // Touches every page, so that the allocation is real.
    auto allocate = [](std::size_t bytes) {
        return [bytes](isolated::SharedBuffer&) {
            auto* p = static_cast<volatile char*>(std::malloc(bytes));
            if (!p) return false;
            for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
            return true;
        };
    };
    isolated::SharedBuffer buffer(8);
    EXPECT_FALSE(isolated::run(buffer, allocate(96u << 20), std::chrono::seconds(20), 32u << 20).ok());
    EXPECT_TRUE(isolated::run(buffer, allocate(8u << 20), std::chrono::seconds(20), 32u << 20).ok());
    EXPECT_TRUE(isolated::run(buffer, allocate(96u << 20), std::chrono::seconds(20)).ok());  // no bound
}

TEST(IsolatedRun, MoveOutCopiesWhatTheChildWroteAndFreesIt)
{
    const std::size_t size = (std::size_t{9} << 20) + 123;  // pieces of 4 MiB and a ragged end
    isolated::SharedBuffer buffer(size);
    ASSERT_TRUE(isolated::run(
                    buffer,
                    [&](isolated::SharedBuffer& b) {
                        for (std::size_t i = 0; i < size; ++i) b.data()[i] = std::uint8_t(i * 7 + i / 4096);
                        return true;
                    },
                    std::chrono::seconds(20))
                    .ok());
    std::vector<std::uint8_t> out(size - 100);
    isolated::moveOut({buffer.data() + 100, out.size()}, out.data());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::uint8_t((i + 100) * 7 + (i + 100) / 4096)) << i;
    EXPECT_EQ(buffer.data()[8192], 0);                   // a whole page inside the range: given back, reads as zero
    EXPECT_EQ(buffer.data()[50], std::uint8_t(50 * 7));  // before the range: kept
}

}  // namespace
