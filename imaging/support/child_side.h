// What a forked child does for itself before it runs any work: shared by the child made for
// one piece of work (isolated.cpp) and the one kept for many (kept_child.cpp).
#pragma once

#include <cstddef>

namespace imaging::isolated::child {

// The child's exit codes besides 0 (done).
constexpr int kFailedExit = 1, kOutOfMemoryExit = 2;

// A crash in the child is an answer, not an event: it dies by the signal quietly (the parent
// reports it) instead of running a crash handler meant for the parent, or a fuzzer's.
void quietCrashes();

// The child's private writable memory now (the parent's heap, inherited, included), in bytes;
// 0 when it cannot be read. Plain system calls only, as befits a child forked from a threaded
// program.
std::size_t dataSize();

// Bounds the child's private writable memory (RLIMIT_DATA, soft limit only, so that a kept
// child may set it again for its next work); 0 lifts the bound. Not applied under
// AddressSanitizer, whose shadow memory the limit would count.
void boundData(std::size_t bytes);

}  // namespace imaging::isolated::child
