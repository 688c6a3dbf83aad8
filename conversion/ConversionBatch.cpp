#include "conversion/ConversionBatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "imaging/support/parallel.h"

namespace {

constexpr std::size_t kAheadPerWorker = 2;

// The cores of the work that runs on this thread (coresForWork).
thread_local unsigned t_cores = 0;

}  // namespace

struct ConversionBatch::State {
    State(std::vector<Item> items, Limits limits)
        : items(std::move(items)), limits(limits), results(this->items.size()), done(this->items.size(), 0),
          costs(this->items.size(), 0)
    {}

    bool admissible(std::size_t index, std::uint64_t cost) const;
    void runWorker();
    void runWork(std::size_t index, std::unique_lock<std::mutex>& lock);

    std::vector<Item> items;
    const Limits limits;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Commit> results;
    std::vector<char> done;
    std::vector<std::uint64_t> costs;
    std::size_t claimed = 0;     // items a worker has taken up, in order
    std::size_t admitted = 0;    // items whose work has started, in order
    std::size_t committed = 0;   // items committed, in order
    std::uint64_t inFlight = 0;  // the costs of the items admitted and not committed
    unsigned busy = 0;           // workers estimating a cost or running a work now
    unsigned workers = 0;        // worker threads not yet ended
    bool stopping = false;
};

namespace {

// The workers of stopped batches whose work still ran, with what they use, kept until they
// end: joined by the next batch made after that, or at the end of the program.
class AbandonedWorkers {
public:
    struct Entry {
        std::shared_ptr<void> state;  // what the workers use, kept alive with them
        std::function<bool()> ended;
        std::vector<std::thread> threads;
    };

    void add(Entry entry)
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }

    // Joins the workers whose work has ended meanwhile.
    void reap()
    {
        std::vector<Entry> finished;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->ended()) {
                    finished.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        join(finished);
    }

    void joinAll()
    {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(entries_);
        }
        join(all);
    }

    // A last resort for programs that never called finishAbandonedWork: a thread still
    // joinable here would end the program with std::terminate.
    ~AbandonedWorkers() { joinAll(); }

private:
    static void join(std::vector<Entry>& entries)
    {
        for (Entry& entry : entries)
            for (std::thread& thread : entry.threads) thread.join();
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Made as the program loads, so that it outlives every batch.
AbandonedWorkers g_abandoned;

}  // namespace

ConversionBatch::Limits ConversionBatch::defaultLimits()
{
    Limits limits;
    limits.workers = imaging::usableCores();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    limits.budget =
        pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) / 4 : std::uint64_t(1) << 30;
    return limits;
}

ConversionBatch::ConversionBatch(std::vector<Item> items, Limits limits)
    : state_(std::make_shared<State>(std::move(items), limits))
{
    g_abandoned.reap();
    const std::size_t workers = std::min<std::size_t>(std::max(1u, limits.workers), state_->items.size());
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            std::lock_guard lock(state_->mutex);
            threads_.emplace_back([state = state_] { state->runWorker(); });
            ++state_->workers;
        } catch (const std::system_error&) {
            break;  // fewer workers; with none, waitFor does the work itself
        }
    }
}

ConversionBatch::~ConversionBatch()
{
    stop();
    bool idle;
    {
        std::lock_guard lock(state_->mutex);
        idle = state_->busy == 0;
    }
    if (idle) {
        // Every worker is at most waiting to be let in, and leaves as it sees the stop.
        for (std::thread& thread : threads_) thread.join();
        return;
    }
    g_abandoned.add({state_,
                     [state = state_.get()] {
                         std::lock_guard lock(state->mutex);
                         return state->workers == 0;
                     },
                     std::move(threads_)});
}

bool ConversionBatch::State::admissible(std::size_t index, std::uint64_t cost) const
{
    if (admitted != index) return false;  // in order, so that a large file is not passed by for ever
    // A few files per worker ahead of the commits keep every core busy; more would only hold
    // outputs in memory while the writes fall behind (slow disks).
    if (index >= committed + kAheadPerWorker * std::max(1u, limits.workers)) return false;
    const std::ptrdiff_t after = items[index].after;
    if (after >= 0 && committed <= std::size_t(after)) return false;
    // Written so that no sum wraps: a cost may be kLargestCost, and one item alone may exceed
    // the budget.
    return inFlight == 0 || (inFlight <= limits.budget && cost <= limits.budget - inFlight);
}

void ConversionBatch::State::runWorker()
{
    std::unique_lock lock(mutex);
    while (!stopping && claimed < items.size()) {
        const std::size_t index = claimed++;
        ++busy;
        lock.unlock();
        std::uint64_t cost = kLargestCost;
        try {
            cost = items[index].cost ? items[index].cost() : 0;
        } catch (...) {}
        lock.lock();
        --busy;
        changed.wait(lock, [&] { return stopping || admissible(index, cost); });
        if (stopping) break;
        costs[index] = cost;
        inFlight += cost;
        ++admitted;
        changed.notify_all();
        runWork(index, lock);
    }
    --workers;
}

void ConversionBatch::State::runWork(std::size_t index, std::unique_lock<std::mutex>& lock)
{
    ++busy;
    Work work = std::move(items[index].work);  // whatever it holds goes with the work, not the batch
    // The files that may run beside this one: one per worker, fewer once the batch runs out,
    // so that the last files have the cores the idle workers leave.
    const std::size_t together = std::min<std::size_t>(std::max(1u, limits.workers), items.size() - index);
    lock.unlock();
    t_cores = std::max(1u, imaging::usableCores() / unsigned(together));
    Commit commit;
    try {
        commit = work();
    } catch (...) {}
    t_cores = 0;
    work = nullptr;
    lock.lock();
    Commit abandoned;
    if (stopping) {
        abandoned = std::move(commit);
    } else {
        results[index] = commit ? std::move(commit) : Commit([] { return false; });
        done[index] = 1;
    }
    if (abandoned) {
        // The batch was stopped meanwhile: the result is freed here, unused, outside the lock.
        lock.unlock();
        abandoned = nullptr;
        lock.lock();
    }
    --busy;
    changed.notify_all();
}

bool ConversionBatch::waitFor(std::size_t index, std::chrono::milliseconds timeout)
{
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (threads_.empty() && !s.done[index] && !s.stopping) {
        s.admitted = s.claimed = index + 1;
        s.runWork(index, lock);
    }
    return s.changed.wait_for(lock, timeout, [&] { return s.done[index] != 0; });
}

bool ConversionBatch::commit(std::size_t index)
{
    State& s = *state_;
    Commit commit;
    {
        std::lock_guard lock(s.mutex);
        commit = std::move(s.results[index]);
    }
    bool written = false;
    try {
        written = commit && commit();
    } catch (...) {}
    commit = nullptr;  // frees the output before later work is let in
    std::lock_guard lock(s.mutex);
    s.inFlight -= s.costs[index];
    s.committed = index + 1;
    s.changed.notify_all();
    return written;
}

void ConversionBatch::stop()
{
    std::vector<Commit> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->results);
        state_->results.resize(dropped.size());
        state_->changed.notify_all();
    }
    // The outputs of work done ahead are freed here, outside the lock.
}

unsigned ConversionBatch::coresForWork() { return t_cores; }

void ConversionBatch::finishAbandonedWork() { g_abandoned.joinAll(); }
