#include "conversion/ConversionBatch.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conversion/FilePath.h"
#include "imaging/dimensions.h"

namespace {

constexpr std::size_t kAheadPerWorker = 2;

}  // namespace

ConversionBatch::Limits ConversionBatch::defaultLimits()
{
    Limits limits;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The cores this process may run on (taskset, cgroups), not all the machine has.
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    limits.workers = unsigned(std::max(1, usable > 0 ? usable : int(std::thread::hardware_concurrency())));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    limits.budget =
        pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) / 4 : std::uint64_t(1) << 30;
    return limits;
}

ConversionBatch::ConversionBatch(std::vector<Item> items, Limits limits)
    : items_(std::move(items)), limits_(limits), results_(items_.size()), done_(items_.size(), 0),
      costs_(items_.size(), 0)
{
    const std::size_t workers = std::min<std::size_t>(std::max(1u, limits_.workers), items_.size());
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { runWorker(); });
        } catch (const std::system_error&) {
            break;  // fewer workers; with none, waitFor does the work itself
        }
    }
}

ConversionBatch::~ConversionBatch()
{
    stop(std::chrono::milliseconds::max());
    for (std::thread& thread : threads_) thread.join();
}

bool ConversionBatch::admissible(std::size_t index, std::uint64_t cost) const
{
    if (admitted_ != index) return false;  // in order, so that a large file is not passed by for ever
    // A few files per worker ahead of the commits keep every core busy; more would only hold
    // outputs in memory while the writes fall behind (slow disks).
    if (index >= committed_ + kAheadPerWorker * std::max(1u, limits_.workers)) return false;
    const std::ptrdiff_t after = items_[index].after;
    if (after >= 0 && committed_ <= std::size_t(after)) return false;
    return inFlight_ == 0 || inFlight_ + cost <= limits_.budget;
}

void ConversionBatch::runWorker()
{
    std::unique_lock lock(mutex_);
    while (!stopping_ && claimed_ < items_.size()) {
        const std::size_t index = claimed_++;
        lock.unlock();
        std::uint64_t cost = 0;
        try {
            cost = items_[index].cost ? items_[index].cost() : 0;
        } catch (...) {}
        lock.lock();
        changed_.wait(lock, [&] { return stopping_ || admissible(index, cost); });
        if (stopping_) break;
        costs_[index] = cost;
        inFlight_ += cost;
        ++admitted_;
        changed_.notify_all();
        runWork(index, lock);
    }
}

void ConversionBatch::runWork(std::size_t index, std::unique_lock<std::mutex>& lock)
{
    ++running_;
    lock.unlock();
    Commit commit;
    try {
        commit = items_[index].work();
    } catch (...) {}
    items_[index].work = nullptr;  // whatever it holds goes now, not with the batch
    lock.lock();
    results_[index] = commit ? std::move(commit) : Commit([] { return false; });
    done_[index] = 1;
    --running_;
    changed_.notify_all();
}

bool ConversionBatch::waitFor(std::size_t index, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (threads_.empty() && !done_[index]) {
        admitted_ = claimed_ = index + 1;
        runWork(index, lock);
    }
    return changed_.wait_for(lock, timeout, [&] { return done_[index] != 0; });
}

bool ConversionBatch::commit(std::size_t index)
{
    Commit commit;
    {
        std::lock_guard lock(mutex_);
        commit = std::move(results_[index]);
    }
    bool written = false;
    try {
        written = commit && commit();
    } catch (...) {}
    commit = nullptr;  // frees the output before later work is let in
    std::lock_guard lock(mutex_);
    inFlight_ -= costs_[index];
    committed_ = index + 1;
    changed_.notify_all();
    return written;
}

bool ConversionBatch::stop(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    const auto idle = [&] { return running_ == 0; };
    if (timeout == std::chrono::milliseconds::max()) {
        changed_.wait(lock, idle);
        return true;
    }
    return changed_.wait_for(lock, timeout, idle);
}

namespace {

std::string resolved(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

// The path with its folder resolved through links and its last name kept as it is.
std::string entryKey(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string folderKey = resolved(folder);
    if (folderKey.empty()) return {};
    return (folderKey == "/" ? std::string() : folderKey) + '/' + path.substr(slash + 1);
}

// The file a link leads to, also when that file does not exist yet (an output to come).
std::string linkKey(const std::string& path)
{
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || std::size_t(n) >= target.size()) return {};
    target.resize(std::size_t(n));
    if (target[0] != '/') {
        const std::size_t slash = path.rfind('/');
        target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    const std::string real = resolved(target);
    return real.empty() ? entryKey(target) : real;
}

}  // namespace

std::vector<std::ptrdiff_t> ReadAfterWrite(const std::vector<QString>& sources, const std::vector<QString>& outputs)
{
    std::vector<std::ptrdiff_t> after(sources.size(), -1);
    std::map<std::string, std::ptrdiff_t> lastWriter;  // output entry -> latest file writing it
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!lastWriter.empty()) {
            const std::string source = NativePath(sources[k]);
            // The entry that is opened, and the file it leads to when it is a link.
            for (const std::string& key : {entryKey(source), resolved(source), linkKey(source)}) {
                const auto found = key.empty() ? lastWriter.end() : lastWriter.find(key);
                if (found != lastWriter.end()) after[k] = std::max(after[k], found->second);
            }
        }
        if (k < outputs.size() && !outputs[k].isEmpty()) {
            const std::string key = entryKey(NativePath(outputs[k]));
            if (!key.empty()) lastWriter[key] = std::ptrdiff_t(k);
        }
    }
    return after;
}

std::uint64_t EstimateConversionCost(const QString& sourcePath)
{
    constexpr std::uint64_t kSmallest = 1 << 20;
    constexpr std::size_t kHead = 256 * 1024;  // enough to pass a JPEG's Exif and colour profile
    const int fd = ::open(NativePath(sourcePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return kSmallest;
    struct stat st {};
    std::uint64_t cost = kSmallest;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = std::uint64_t(st.st_size);
        std::vector<std::uint8_t> head(std::size_t(std::min<std::uint64_t>(size, kHead)));
        const ssize_t got = head.empty() ? 0 : ::pread(fd, head.data(), head.size(), 0);
        const auto dimensions = imaging::peekDimensions(imaging::ByteView(head.data(), got > 0 ? std::size_t(got) : 0));
        cost = dimensions ? size + 12 * std::uint64_t(dimensions->width) * dimensions->height : 32 * size;
        cost = std::max(cost, kSmallest);
    }
    ::close(fd);
    return cost;
}
