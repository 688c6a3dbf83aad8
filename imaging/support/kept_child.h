// A child process kept for many pieces of work, one after another. A child forked for each
// file costs the fork and, worse, every page its decoder touches is fresh (a fault and a zero
// fill each); a kept child's heap serves the next file already faulted in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

#include "imaging/support/isolated.h"

namespace imaging::isolated {

// A piece of work as a kept child runs it: a plain function, since the child was forked before
// the work was known; it reads what it needs from the buffer and leaves its results there.
using Task = bool (*)(std::span<std::uint8_t> buffer);

// One child for one thread of the caller (never shared between threads), started on its first
// task. It is replaced after a crash, a timeout, a task that fails or runs out of memory, and
// after tasksPerChild tasks, so that what a library leaks or damages ends with it. It also
// ends with the thread that started it, and when this object goes.
class KeptChild {
public:
    static constexpr unsigned kTasksPerChild = 64;

    explicit KeptChild(unsigned tasksPerChild = kTasksPerChild) : tasksPerChild_(tasksPerChild) {}
    ~KeptChild() { end(); }
    KeptChild(const KeptChild&) = delete;
    KeptChild& operator=(const KeptChild&) = delete;

    // As run() does, in the kept child: task over the buffer, which must have a memory file
    // (fd() >= 0), within timeLimit. A memoryLimit above 0 bounds the child's private writable
    // memory to that much above what it held when it started: what earlier tasks left in its
    // heap counts too.
    Outcome run(SharedBuffer& buffer, Task task, std::chrono::milliseconds timeLimit, std::size_t memoryLimit = 0);

    // The running child's process id; 0 when none runs.
    pid_t pid() const { return pid_; }
    // The tasks the running child has done.
    unsigned served() const { return served_; }
    // Ends the child; the next task starts a fresh one.
    void end();

private:
    bool start();

    unsigned tasksPerChild_;
    pid_t pid_ = 0;
    int socket_ = -1;
    unsigned served_ = 0;
};

}  // namespace imaging::isolated
