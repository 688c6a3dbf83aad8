// The conversions of one drop: their work runs ahead on worker threads, their commits run in
// drop order on the thread that owns the batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

class ConversionBatch {
public:
    // What a file's work leaves for its commit; the commit returns whether it succeeded.
    using Commit = std::function<bool()>;
    using Work = std::function<Commit()>;

    // The cost of work whose memory could not be estimated: it runs alone.
    static constexpr std::uint64_t kLargestCost = std::numeric_limits<std::uint64_t>::max();

    struct Item {
        Work work;
        // Memory the work may hold from its start until its commit; asked on a worker thread
        // just before the work, so it may read the file's header. A cost that throws counts
        // as kLargestCost.
        std::function<std::uint64_t()> cost;
        // An earlier item whose commit writes this item's source: the work waits for it.
        std::ptrdiff_t after = -1;
    };

    // Work starts in drop order, at most two files per worker ahead of the commits.
    struct Limits {
        unsigned workers = 1;
        std::uint64_t budget = 0;  // memory for all work in flight; one item is always let in
    };
    // As many workers as the process may use cores, and a quarter of physical memory.
    static Limits defaultLimits();

    ConversionBatch(std::vector<Item> items, Limits limits);
    // Stops the batch (see stop) and returns at once.
    ~ConversionBatch();
    ConversionBatch(const ConversionBatch&) = delete;
    ConversionBatch& operator=(const ConversionBatch&) = delete;

    // Waits at most timeout for the work of item index (every earlier item committed);
    // true once it is done.
    bool waitFor(std::size_t index, std::chrono::milliseconds timeout);
    // Runs the commit of item index, whose work is done (waitFor gave true), and frees its
    // memory. Items are committed in order, each once.
    bool commit(std::size_t index);
    // Starts no more work and frees every result not committed; returns at once. Work still
    // running is abandoned: it finishes on its worker, which then frees its result unused.
    // Nothing is committed after a stop.
    void stop();

    // The cores the work running on this thread may use: the process's shared among the files
    // that may run at once (the workers, or fewer at the end of the batch). 0 outside a work:
    // a file converted alone may use them all.
    static unsigned coresForWork();

    // Waits until the work that stopped batches left running is over. The program calls it
    // before it ends, while everything that work may use still exists.
    static void finishAbandonedWork();

private:
    struct State;  // shared with the workers, which may outlive the batch
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};
