// decodeInChild(): what a decoder in the child writes and says comes back to the caller; the
// child's own failures come back as status codes of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "imaging/decode_in_child.h"
#include "imaging/support/kept_child.h"
#include "support/sanitizer.h"

using namespace imaging;

namespace {

// Writes header, input and the thread count into output, one after the other.
Status echo(ByteView header, ByteView input, std::span<std::uint8_t> output, unsigned threads)
{
    if (output.size() != header.size() + input.size() + 1) return corrupt("wrong output size");
    std::copy(header.begin(), header.end(), output.begin());
    std::copy(input.begin(), input.end(), output.begin() + std::ptrdiff_t(header.size()));
    output.back() = std::uint8_t(threads);
    return {};
}

TEST(DecodeInChild, HandsWhatTheDecoderWroteToUse)
{
    const std::uint32_t header = 0x01020304;
    std::vector<std::uint8_t> input(100000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(i * 7 + (i >> 8));
    const std::size_t outputBytes = sizeof header + input.size() + 1;
    std::vector<std::uint8_t> seen(outputBytes);
    const Status s = decodeInChild(echo, bytesOf(header), input, outputBytes, {}, 3, [&](std::span<std::uint8_t> out) {
        EXPECT_EQ(out.size(), outputBytes);
        moveOut(out, seen.data());
        return Status{};
    });
    ASSERT_TRUE(s.ok()) << s.message;
    std::uint32_t headerSeen = 0;
    EXPECT_TRUE(readBytes(ByteView(seen).first(sizeof header), headerSeen));
    EXPECT_EQ(headerSeen, header);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), seen.begin() + sizeof header));
    EXPECT_EQ(seen.back(), 3);
}

TEST(DecodeInChild, TheStatusOfUseIsTheResult)
{
    const std::uint8_t byte = 1;
    const Status s = decodeInChild(echo, {}, ByteView(&byte, 1), 2, {}, 1,
                                   [](std::span<std::uint8_t>) { return tooLarge("no room for it here"); });
    EXPECT_EQ(s.code, StatusCode::TooLarge);
    EXPECT_EQ(s.message, "no room for it here");
}

struct FailureRow {
    const char* name;
    ChildDecoder decoder;
    ChildLimits limits;
    StatusCode expected;
    const char* message = nullptr;  // the decoder's own words, where it says any
    bool allocates = false;         // needs the memory bound, which AddressSanitizer builds do not set
};

class DecodeInChildFails : public testing::TestWithParam<FailureRow> {};

// A failure never reaches use(), and this process goes on to the next decode.
TEST_P(DecodeInChildFails, WithItsOwnCode)
{
    const FailureRow& row = GetParam();
    if (row.allocates && kAddressSanitizer) GTEST_SKIP() << "the bound is not applied under AddressSanitizer";
    bool used = false;
    const Status s = decodeInChild(row.decoder, {}, {}, 64, row.limits, 1, [&](std::span<std::uint8_t>) {
        used = true;
        return Status{};
    });
    EXPECT_EQ(s.code, row.expected) << s.message;
    EXPECT_FALSE(s.message.empty());
    if (row.message) {
        EXPECT_EQ(s.message, row.message);
    }
    EXPECT_FALSE(used);

    const std::uint8_t byte = 5;
    EXPECT_TRUE(decodeInChild(echo, {}, ByteView(&byte, 1), 2, {}, 1, [](std::span<std::uint8_t> out) {
                    return out[0] == 5 ? Status{} : corrupt("wrong byte");
                }).ok());
}

const auto kLimits = ChildLimits{std::chrono::seconds(20), std::size_t{32} << 20};

INSTANTIATE_TEST_SUITE_P(
    Failures, DecodeInChildFails,
    testing::Values(
        FailureRow{
            "refusal",
            [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) { return unsupported("colour matrix refused"); },
            kLimits, StatusCode::Unsupported, "colour matrix refused"},
        FailureRow{"damage",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) { return corrupt("stream cut short"); },
                   kLimits, StatusCode::Corrupt, "stream cut short"},
        FailureRow{"too_large",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) { return tooLarge("over the limits"); },
                   kLimits, StatusCode::TooLarge, "over the limits"},
        FailureRow{"crash",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
                       std::raise(SIGSEGV);
                       return Status{};
                   },
                   kLimits, StatusCode::Corrupt},
        FailureRow{"throws", [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) -> Status { throw 7; }, kLimits,
                   StatusCode::Corrupt},
        FailureRow{"hangs",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
                       for (;;) pause();
                       return Status{};
                   },
                   ChildLimits{std::chrono::milliseconds(300)}, StatusCode::TimedOut},
        FailureRow{"says_out_of_memory_under_a_bound",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
                       return outOfMemory("no memory for the planes");
                   },
                   kLimits, StatusCode::MemoryBound, "no memory for the planes"},
        FailureRow{"says_out_of_memory_without_a_bound",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) { return outOfMemory("no memory"); },
                   ChildLimits{std::chrono::seconds(20)}, StatusCode::OutOfMemory, "no memory"},
        FailureRow{"allocates_past_the_bound",
                   [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
                       std::vector<char> big(std::size_t{96} << 20, 1);  // throws std::bad_alloc
                       return big[4096] == 1 ? Status{} : corrupt("");
                   },
                   kLimits, StatusCode::MemoryBound, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The kept child: which process decoded a file, as the decoder tells it.
Status tellPid(ByteView, ByteView, std::span<std::uint8_t> output, unsigned)
{
    const pid_t pid = getpid();
    std::memcpy(output.data(), &pid, sizeof pid);
    return {};
}

// The process that decodes the next file on this thread; 0 when the decode failed.
pid_t nextPid(const ChildLimits& limits = {})
{
    pid_t pid = 0;
    const Status s = decodeInChild(tellPid, {}, {}, sizeof pid, limits, 1, [&](std::span<std::uint8_t> out) {
        std::memcpy(&pid, out.data(), sizeof pid);
        return Status{};
    });
    return s.ok() ? pid : 0;
}

bool running(pid_t pid) { return kill(pid, 0) == 0; }

TEST(DecodeInChildKept, ServesTheFilesOfAThreadInOneChild)
{
    const pid_t first = nextPid();
    ASSERT_NE(first, 0);
    EXPECT_NE(first, getpid());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nextPid(), first);
    EXPECT_TRUE(running(first));
}

TEST(DecodeInChildKept, IsReplacedAfterAFixedNumberOfFiles)
{
    std::thread([] {  // a thread of its own, so that the count starts at its first file
        const pid_t first = nextPid();
        ASSERT_NE(first, 0);
        for (unsigned i = 1; i < isolated::KeptChild::kTasksPerChild; ++i) ASSERT_EQ(nextPid(), first) << i;
        const pid_t next = nextPid();
        EXPECT_NE(next, 0);
        EXPECT_NE(next, first);
        EXPECT_FALSE(running(first));  // ended, and reaped
    })
        .join();
}

// After each failure, the child that failed is gone and the next file gets a fresh one that
// decodes it; what the file before the failure left running does not outlive it either.
TEST_P(DecodeInChildFails, EndsTheChildAndTheNextFileGetsAFreshOne)
{
    const FailureRow& row = GetParam();
    if (row.allocates && kAddressSanitizer) GTEST_SKIP() << "the bound is not applied under AddressSanitizer";
    const pid_t before = nextPid();
    ASSERT_NE(before, 0);
    const Status s =
        decodeInChild(row.decoder, {}, {}, 64, row.limits, 1, [](std::span<std::uint8_t>) { return Status{}; });
    EXPECT_EQ(s.code, row.expected) << s.message;
    EXPECT_FALSE(running(before));
    const pid_t after = nextPid();
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
}

// The limits hold for each file alone: time does not add up over the files a child serves,
// nor does memory an earlier file kept count against the next file's bound.
TEST(DecodeInChildKept, AppliesTheLimitsToEachFile)
{
    const ChildLimits quick{std::chrono::milliseconds(400)};
    const auto nap = [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
        usleep(250000);
        return Status{};
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(decodeInChild(nap, {}, {}, 1, quick, 1, [](std::span<std::uint8_t>) { return Status{}; }).ok())
            << i;

    if (kAddressSanitizer) GTEST_SKIP() << "the bound is not applied under AddressSanitizer";
    // Each file keeps 20 MiB in the child for good: under a bound of 32 MiB the second would
    // fail in the same child, so it is decoded in a fresh one.
    const ChildLimits bound{std::chrono::seconds(20), std::size_t{32} << 20};
    const auto keeps = [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
        auto* kept = new char[std::size_t{20} << 20];
        std::memset(kept, 1, std::size_t{20} << 20);
        return Status{};
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(decodeInChild(keeps, {}, {}, 1, bound, 1, [](std::span<std::uint8_t>) { return Status{}; }).ok())
            << i;
    // A file over the bound alone still fails.
    const auto big = [](ByteView, ByteView, std::span<std::uint8_t>, unsigned) {
        std::vector<char> v(std::size_t{96} << 20, 1);
        return v[4096] == 1 ? Status{} : corrupt("");
    };
    EXPECT_EQ(decodeInChild(big, {}, {}, 1, bound, 1, [](std::span<std::uint8_t>) { return Status{}; }).code,
              StatusCode::MemoryBound);
}

// Each worker thread has a child of its own, for as long as the thread runs.
TEST(DecodeInChildKept, GivesEachThreadItsOwnChildWhichEndsWithIt)
{
    constexpr int kThreads = 4, kFiles = 6;
    std::vector<pid_t> pids(kThreads);
    std::vector<int> same(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            pids[t] = nextPid();
            for (int i = 1; i < kFiles; ++i) same[t] += nextPid() == pids[t];
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(pids[t], 0);
        EXPECT_EQ(same[t], kFiles - 1);
        EXPECT_FALSE(running(pids[t])) << "left running after its thread ended";
        for (int u = 0; u < t; ++u) EXPECT_NE(pids[t], pids[u]);
    }
}

}  // namespace
