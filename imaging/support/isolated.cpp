#include "imaging/support/isolated.h"

#include "imaging/support/child_side.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace imaging::isolated {

SharedBuffer::SharedBuffer(std::size_t size)
{
    if (size == 0) return;
    // A memory file, so that a child started earlier (a kept one) can map it too; plain shared
    // memory where the system has none, which only a child forked afterwards sees.
    int fd = memfd_create("parvelin-shared", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return;
    }
    void* p = fd >= 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        if (fd >= 0) close(fd);
        return;
    }
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    fd_ = fd;
}

SharedBuffer::~SharedBuffer() { release(); }

void SharedBuffer::release()
{
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

void moveOut(std::span<std::uint8_t> from, std::uint8_t* out)
{
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    std::size_t done = 0;
    while (done < from.size()) {
        const std::size_t n = std::min(kPiece, from.size() - done);
        std::memcpy(out + done, from.data() + done, n);
        // Whole pages behind the copy: shared anonymous memory is freed by MADV_REMOVE.
        const std::uintptr_t start = std::uintptr_t(from.data() + done), end = start + n;
        const std::uintptr_t first = (start + page - 1) / page * page, last = end / page * page;
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_REMOVE);
        done += n;
    }
}

namespace {

// waitpid that retries when a signal interrupts it.
pid_t waitFor(pid_t pid, int& status, int options)
{
    pid_t r;
    do r = waitpid(pid, &status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

Outcome run(SharedBuffer& buffer, const std::function<bool(SharedBuffer&)>& work, std::chrono::milliseconds timeLimit,
            std::size_t memoryLimit)
{
    // fork() in a program with other threads is safe enough here: the child gets only the
    // forking thread, glibc resets its malloc locks in the child, and the child does nothing
    // but the work (writing its results into the shared buffer) before _exit. Locks another
    // thread held at the fork (stdio, Qt) are never taken in the child.
    // The child holds the write end of a pipe until it ends, so the parent sleeps in poll()
    // until then instead of polling waitpid.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {Ending::CannotStart, "cannot start a child process"};
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return {Ending::CannotStart, "cannot start a child process"};
    }
    if (pid == 0) {
        close(ends[0]);
        child::quietCrashes();
        // What it may allocate beyond what it holds now (the parent's heap, inherited).
        if (memoryLimit > 0) {
            if (const std::size_t now = child::dataSize(); now > 0) child::boundData(now + memoryLimit);
        }
        int exitCode = child::kFailedExit;
        try {
            exitCode = work(buffer) ? 0 : child::kFailedExit;
        } catch (const std::bad_alloc&) {
            exitCode = child::kOutOfMemoryExit;
        } catch (...) {}
        // _exit: no destructors, no atexit handlers, no flushing of the parent's stdio buffers.
        _exit(exitCode);
    }
    close(ends[1]);

    // A child forked at the same moment by another thread may hold the write end too; then
    // the pipe closes later than this child ends, which only delays the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    bool closed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ends[0], POLLIN, 0};
        const int r = poll(&p, 1, int(std::min<std::int64_t>(left.count() + 1, 60000)));
        if (r > 0) {
            closed = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
    }
    close(ends[0]);
    int status = 0;
    pid_t r = waitFor(pid, status, WNOHANG);
    if (r == 0 && closed) r = waitFor(pid, status, 0);  // it has ended, just not been reaped yet
    if (r == 0) {
        kill(pid, SIGKILL);
        waitFor(pid, status, 0);
        return {Ending::TimedOut, "the work took too long and was stopped"};
    }
    if (r < 0) return {Ending::CannotStart, "lost the child process"};
    if (WIFSIGNALED(status))
        return {Ending::Crashed, "the work crashed (signal " + std::to_string(WTERMSIG(status)) + ")"};
    if (WIFEXITED(status) && WEXITSTATUS(status) == child::kOutOfMemoryExit)
        return {Ending::OutOfMemory, "the work ran out of memory"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {Ending::Failed, "the work failed"};
    return {};
}

}  // namespace imaging::isolated
