// Running a piece of work in a child process, so that a library that crashes or hangs on a
// hostile file fails that one file instead of taking the program down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace imaging::isolated {

// Memory shared with the child: what the child writes there, the parent reads afterwards.
class SharedBuffer {
public:
    SharedBuffer() = default;
    explicit SharedBuffer(std::size_t size);  // empty (data() null) when the mapping fails
    ~SharedBuffer();
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The memory file behind it, for a child that maps it itself; -1 when there is none.
    int fd() const { return fd_; }

private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

// Copies the bytes of from, which lie in memory shared with a child (a SharedBuffer), to out,
// giving each piece's memory back to the system once copied, so that the copy and the
// results are not both held in full at any moment. from reads as zero afterwards.
void moveOut(std::span<std::uint8_t> from, std::uint8_t* out);

// How a run ended.
enum class Ending {
    Done,         // the work returned true and the child ended normally
    Failed,       // the work returned false or threw
    Crashed,      // the child died by a signal
    TimedOut,     // the child ran out of time and was killed
    CannotStart,  // no child could be started (or was lost)
    OutOfMemory,  // the work threw std::bad_alloc: it hit the child's memory bound
};

struct Outcome {
    Ending ending = Ending::Done;
    std::string message;  // what happened, in words
    bool ok() const { return ending == Ending::Done; }
};

// Runs work(buffer) in a forked child and waits at most timeLimit for it; the work leaves its
// results in the buffer. It must not touch anything but the buffer and its own allocations:
// nothing it does to other memory reaches the parent, and it ends without destructors or
// atexit handlers.
// A memoryLimit above 0 bounds what the child may allocate beyond what it started with
// (private writable memory, RLIMIT_DATA); a child past it fails its allocations instead of
// growing until the system runs short. Not applied under AddressSanitizer, whose shadow
// memory the limit would count.
Outcome run(SharedBuffer& buffer, const std::function<bool(SharedBuffer&)>& work, std::chrono::milliseconds timeLimit,
            std::size_t memoryLimit = 0);

}  // namespace imaging::isolated
