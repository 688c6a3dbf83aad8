// The lighter check against the full decode: any input on which they disagree is a fault
// (a copy written of a file that does not decode, or refused for one that does). Only the
// containers whose codec has a check of its own: for the rest both calls are the same decode.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"
#include "imaging/imaging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const imaging::ByteView bytes(data, size);
    const imaging::Container container = imaging::sniff(bytes);
    if (container != imaging::Container::Jpeg && container != imaging::Container::Png) return 0;
    const auto decoded = imaging::decode(bytes, fuzzLimits());
    const auto checked = imaging::check(bytes, fuzzLimits());
    if (decoded.ok() != checked.ok() || decoded.code() != checked.code()) __builtin_trap();
    return 0;
}
