// The work/commit split of a conversion and the batch that runs the work ahead on worker
// threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "conversion/ConversionBatch.h"
#include "imaging/support/parallel.h"
#include "conversion_test_support.h"
#include "source_fixtures.h"

using imaging::Container;
using namespace std::chrono_literals;

namespace {

// Commits item after item, waiting for each as the window does.
std::vector<bool> commitAll(ConversionBatch& batch, std::size_t count)
{
    std::vector<bool> results;
    for (std::size_t i = 0; i < count; ++i) {
        while (!batch.waitFor(i, 10ms)) {}
        results.push_back(batch.commit(i));
    }
    return results;
}

}  // namespace

TEST_F(ConversionFolder, PrepareWritesNothingAndCommitWritesTheSameAsConvertImage)
{
    const auto source = put("a.png", fixtures::sourceFile(Container::Png));
    ASSERT_TRUE(convert(QStringLiteral("Jpg"), source));
    const imaging::Bytes whole = testsupport::readFile(dir_.path() / "a_A.jpg");
    std::filesystem::remove(dir_.path() / "a_A.jpg");

    PreparedConversion prepared = PrepareConversion(QStringLiteral("Jpg"), QString::fromStdString(source.string()),
                                                    folder(), QStringLiteral("a"));
    EXPECT_EQ(entries(), std::set<std::string>{"a.png"});
    EXPECT_EQ(QString::fromStdString(prepared.outputPath),
              OutputPathOf(QStringLiteral("Jpg"), folder(), QStringLiteral("a")));
    ASSERT_TRUE(CommitConversion(prepared));
    EXPECT_EQ(testsupport::readFile(dir_.path() / "a_A.jpg"), whole);
    EXPECT_TRUE(prepared.output.empty());
}

TEST_F(ConversionFolder, FailedWorkCommitsNothing)
{
    const auto source = put("a.png", fixtures::sourceFile(Container::Png));
    for (const QString& format : {QStringLiteral("webp"), QString()}) {
        PreparedConversion prepared =
            PrepareConversion(format, QString::fromStdString(source.string()), folder(), QStringLiteral("a"));
        EXPECT_FALSE(CommitConversion(prepared));
        EXPECT_TRUE(OutputPathOf(format, folder(), QStringLiteral("a")).isEmpty());
    }
    EXPECT_EQ(entries(), std::set<std::string>{"a.png"});
}

TEST(ConversionBatch, CommitsInOrderWhateverOrderTheWorkEndsIn)
{
    std::vector<int> order;
    std::atomic<int> finished{0};
    std::vector<ConversionBatch::Item> items;
    for (int i = 0; i < 6; ++i) {
        items.push_back({[i, &order, &finished]() -> ConversionBatch::Commit {
                             // The first waits until all the others are done.
                             while (i == 0 && finished < 5) std::this_thread::sleep_for(1ms);
                             ++finished;
                             return [i, &order] {
                                 order.push_back(i);
                                 return i != 3;
                             };
                         },
                         nullptr, -1});
    }
    ConversionBatch batch(std::move(items), {6, 1 << 30});
    EXPECT_EQ(commitAll(batch, 6), (std::vector<bool>{true, true, true, false, true, true}));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The cores are shared among the files that run at once: one worker each while every worker
// has a file, all of them for the last file, and all of them outside a batch.
TEST(ConversionBatch, WorkGetsTheCoresItsFileMayUse)
{
    EXPECT_EQ(ConversionBatch::coresForWork(), 0u);
    const unsigned cores = imaging::usableCores();
    std::vector<unsigned> seen(5);
    std::vector<ConversionBatch::Item> items;
    for (std::size_t i = 0; i < seen.size(); ++i)
        items.push_back({[i, &seen]() -> ConversionBatch::Commit {
                             seen[i] = ConversionBatch::coresForWork();
                             return [] { return true; };
                         },
                         nullptr, -1});
    ConversionBatch batch(std::move(items), {4, 1 << 30});
    commitAll(batch, seen.size());
    const auto share = [&](unsigned files) { return std::max(1u, cores / files); };
    EXPECT_EQ(seen, (std::vector<unsigned>{share(4), share(4), share(3), share(2), share(1)}));
    EXPECT_EQ(ConversionBatch::coresForWork(), 0u);
}

TEST(ConversionBatch, WorkWaitsForTheCommitItReadsAfter)
{
    std::atomic<bool> committed{false}, startedEarly{false};
    std::vector<ConversionBatch::Item> items;
    items.push_back({[&]() -> ConversionBatch::Commit {
                         std::this_thread::sleep_for(50ms);
                         return [&] { return committed = true; };
                     },
                     nullptr, -1});
    items.push_back({[&]() -> ConversionBatch::Commit {
                         startedEarly = !committed;
                         return [] { return true; };
                     },
                     nullptr, 0});
    ConversionBatch batch(std::move(items), {4, 1 << 30});
    commitAll(batch, 2);
    EXPECT_FALSE(startedEarly);
}

TEST(ConversionBatch, WorkInFlightStaysWithinTheBudget)
{
    // Costs of 40 against a budget of 100: at most two at once until committed, and a file
    // larger than the whole budget still runs, alone.
    const std::uint64_t costs[] = {40, 40, 40, 250, 40, 40, 40, 40};
    std::mutex lock;
    std::uint64_t inFlight = 0, peak = 0;
    bool largeAlone = false;
    std::vector<ConversionBatch::Item> items;
    for (std::uint64_t cost : costs) {
        items.push_back({[&, cost]() -> ConversionBatch::Commit {
                             {
                                 std::lock_guard guard(lock);
                                 inFlight += cost;
                                 peak = std::max(peak, inFlight);
                                 if (cost == 250) largeAlone = inFlight == 250;
                             }
                             std::this_thread::sleep_for(5ms);
                             return [&, cost] {
                                 std::lock_guard guard(lock);
                                 inFlight -= cost;
                                 return true;
                             };
                         },
                         [cost] { return cost; }, -1});
    }
    ConversionBatch batch(std::move(items), {8, 100});
    commitAll(batch, std::size(costs));
    EXPECT_EQ(peak, 250u);
    EXPECT_TRUE(largeAlone);
    EXPECT_EQ(inFlight, 0u);
}

TEST(ConversionBatch, WorkRunsAtMostTwoFilesPerWorkerAheadOfTheCommits)
{
    std::atomic<int> started{0};
    std::vector<ConversionBatch::Item> items;
    for (int i = 0; i < 20; ++i)
        items.push_back({[&]() -> ConversionBatch::Commit {
                             ++started;
                             return [] { return true; };
                         },
                         nullptr, -1});
    ConversionBatch batch(std::move(items), {2, 1 << 30});
    for (int i = 0; i < 20; ++i) {
        while (!batch.waitFor(std::size_t(i), 10ms)) {}
        std::this_thread::sleep_for(2ms);  // a slow write: the workers could run far ahead
        EXPECT_LE(started, i + 4);
        batch.commit(std::size_t(i));
    }
}

TEST(ConversionBatch, StopDropsTheWorkNotCommitted)
{
    std::atomic<int> started{0}, commits{0};
    std::vector<ConversionBatch::Item> items;
    for (int i = 0; i < 50; ++i) {
        items.push_back({[&]() -> ConversionBatch::Commit {
                             ++started;
                             std::this_thread::sleep_for(2ms);
                             return [&] {
                                 ++commits;
                                 return true;
                             };
                         },
                         nullptr, -1});
    }
    {
        ConversionBatch batch(std::move(items), {2, 1 << 30});
        while (!batch.waitFor(0, 10ms)) {}
        batch.commit(0);
        batch.stop();
        const int atStop = started;
        std::this_thread::sleep_for(20ms);
        // Nothing starts once stopped but what each worker was let into just before.
        EXPECT_LE(started, atStop + 2);
    }
    EXPECT_EQ(commits, 1);
    EXPECT_LT(started, 50);
}

// A cost that cannot be told (its estimate throws) is the largest: the work waits until
// nothing else is in flight and lets nothing in beside it, whatever the budget.
TEST(ConversionBatch, WorkWhoseCostCannotBeToldRunsAlone)
{
    std::mutex lock;
    int live = 0;
    bool untoldAlone = false, joinedTheUntold = false, untoldLive = false;
    std::vector<ConversionBatch::Item> items;
    for (int i = 0; i < 6; ++i) {
        const bool untold = i == 2;
        items.push_back({[&, untold]() -> ConversionBatch::Commit {
                             {
                                 std::lock_guard guard(lock);
                                 ++live;
                                 if (untold)
                                     untoldAlone = live == 1, untoldLive = true;
                                 else if (untoldLive)
                                     joinedTheUntold = true;
                             }
                             std::this_thread::sleep_for(5ms);
                             return [&, untold] {
                                 std::lock_guard guard(lock);
                                 --live;
                                 if (untold) untoldLive = false;
                                 return true;
                             };
                         },
                         [untold]() -> std::uint64_t {
                             if (untold) throw std::bad_alloc();
                             return 10;
                         },
                         -1});
    }
    ConversionBatch batch(std::move(items), {6, 100});
    commitAll(batch, 6);
    EXPECT_TRUE(untoldAlone);
    EXPECT_FALSE(joinedTheUntold);
}

// A stop returns at once, also while work runs; that work ends on its worker, and what it
// made is freed there, never committed.
TEST(ConversionBatch, StopLeavesRunningWorkToEndOnItsOwn)
{
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, released = false, ended = false;
    std::atomic<bool> committed{false};
    auto output = std::make_shared<std::vector<char>>(1 << 20);
    const std::weak_ptr<std::vector<char>> made = output;
    std::vector<ConversionBatch::Item> items;
    items.push_back({[&, output]() mutable -> ConversionBatch::Commit {
                         std::unique_lock guard(lock);
                         started = true;
                         changed.notify_all();
                         changed.wait(guard, [&] { return released; });
                         ended = true;
                         return [&committed, output = std::move(output)] { return committed = true; };
                     },
                     nullptr, -1});
    output.reset();
    {
        ConversionBatch batch(std::move(items), {2, 1 << 30});
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return started; });
        guard.unlock();
        batch.stop();
    }
    {
        std::lock_guard guard(lock);
        EXPECT_FALSE(ended);  // the stop and the batch's end did not wait for it
        released = true;
        changed.notify_all();
    }
    ConversionBatch::finishAbandonedWork();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(committed);
    EXPECT_TRUE(made.expired());
}

// Ends the program while work that a stopped batch left behind still runs: the work is let
// go only by a handler that runs as the program ends.
[[noreturn]] void endWhileAbandonedWorkRuns()
{
    static std::atomic<bool> started{false}, released{false};
    std::vector<ConversionBatch::Item> items;
    items.push_back({[]() -> ConversionBatch::Commit {
                         started = true;
                         while (!released) std::this_thread::sleep_for(1ms);
                         auto output = std::make_shared<std::vector<char>>(1 << 20, 'x');
                         return [output] {
                             std::_Exit(3);  // a commit after a stop: never
                             return true;
                         };
                     },
                     nullptr, -1});
    {
        ConversionBatch batch(std::move(items), {1, 1 << 30});
        while (!started) std::this_thread::sleep_for(1ms);
    }
    std::atexit([] { released = true; });
    std::exit(0);
}

// The program may end while such work still runs: the end waits for it, and nothing it uses
// is freed under it.
TEST(ConversionBatchDeathTest, ProgramEndsCleanlyWhileAbandonedWorkRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endWhileAbandonedWorkRuns(), ::testing::ExitedWithCode(0), "");
}
