// Running a piece of work in a child process, so that a library that crashes or hangs on a
// hostile file fails that one file instead of taking the program down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "imaging/status.h"

namespace imaging::isolated {

// Memory shared with the child: what the child writes there, the parent reads afterwards.
class SharedBuffer {
public:
    SharedBuffer() = default;
    explicit SharedBuffer(std::size_t size);  // empty (data() null) when the mapping fails
    ~SharedBuffer();
    SharedBuffer(SharedBuffer&& other) noexcept;
    SharedBuffer& operator=(SharedBuffer&& other) noexcept;
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Runs work(buffer) in a forked child and waits at most timeLimit for it. Ok only when the
// work returned true and the child ended normally; a crash, a false return or running out of
// time (the child is then killed) gives Corrupt, with what happened in the message.
// The work must not touch anything but the buffer and its own allocations: nothing it does
// to other memory reaches the parent, and it ends without destructors or atexit handlers.
Status run(SharedBuffer& buffer, const std::function<bool(SharedBuffer&)>& work, std::chrono::milliseconds timeLimit);

}  // namespace imaging::isolated
