// Decoders whose libraries have a record of memory-safety faults on hostile files run in a
// child process, writing into memory shared with it: a crash, a leak or a hang there fails one
// file only. This is the one way in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>

#include "imaging/status.h"
#include "imaging/support/bytes.h"

namespace imaging {

// A decoder as the child runs it: reads header (the caller's own few bytes: limits, sizes
// found first) and input (the file), writes its results into output and gives a status. A
// plain function that takes all it needs from its arguments, so that the child need share
// nothing else with the caller. threads: how many the decoder may use.
using ChildDecoder = Status (*)(ByteView header, ByteView input, std::span<std::uint8_t> output, unsigned threads);

struct ChildLimits {
    std::chrono::milliseconds time{10000};
    std::size_t memory = 0;  // what the decoder may allocate beyond what the child starts with; 0: unbounded
};

// Runs decoder over header and input in a child process, with outputBytes of output, then
// hands that output to use() in this process, which makes the caller's result of it. The
// status is the decoder's (its code and words, a refusal as Unsupported, say), or use()'s. A
// decoder that crashes makes the file Corrupt; one that runs out of time TimedOut, out of
// memory under a bound MemoryBound; and no process to run it in, CannotStart.
// The child is kept for the calling thread's later decodes (isolated::KeptChild), and replaced
// after any failure, so that a crash or a hang costs only the file that caused it. The limits
// hold for each file: a file held to the memory bound in a child that served earlier files is
// tried once more in a fresh one.
Status decodeInChild(ChildDecoder decoder, ByteView header, ByteView input, std::size_t outputBytes,
                     const ChildLimits& limits, unsigned threads,
                     const std::function<Status(std::span<std::uint8_t> output)>& use);

// For use(): copies from, a part of the output, to out, giving the shared memory back as it
// goes, so that the copy and the output are never both held in full.
void moveOut(std::span<std::uint8_t> from, std::uint8_t* out);

// The bytes of a trivially copyable value, for a decoder's header; and the value read back.
template <class T>
ByteView bytesOf(const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}
template <class T>
bool readBytes(ByteView bytes, T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (bytes.size() != sizeof value) return false;
    std::memcpy(&value, bytes.data(), sizeof value);
    return true;
}

}  // namespace imaging
