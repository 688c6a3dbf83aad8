#include "imaging/decode_in_child.h"

#include <cstring>

#include "imaging/support/isolated.h"
#include "imaging/support/kept_child.h"

namespace imaging {

namespace {

// Where the parts of one decode lie in the memory shared with the child, at its start.
struct Layout {
    ChildDecoder decoder;
    unsigned threads;
    std::size_t headerAt, headerSize, inputAt, inputSize, outputAt, outputSize, saidAt;
};

// What the decoder said, after its output in the shared memory. Zero (never written): the
// child ended before the decoder returned.
struct Said {
    std::int32_t code;  // a StatusCode
    char message[160];
};

std::size_t alignUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

StatusCode codeOf(const Said& said)
{
    // The decoder's own code as long as it names one; a child that says otherwise failed the file.
    const bool known = said.code > std::int32_t(StatusCode::Ok) && said.code <= std::int32_t(StatusCode::CannotStart);
    return known ? StatusCode(said.code) : StatusCode::Corrupt;
}

// In the child: the decoder over the parts the layout names.
bool runDecoder(std::span<std::uint8_t> shared)
{
    Layout at;
    std::memcpy(&at, shared.data(), sizeof at);
    const ByteView header(shared.data() + at.headerAt, at.headerSize), input(shared.data() + at.inputAt, at.inputSize);
    const std::span<std::uint8_t> output(shared.data() + at.outputAt, at.outputSize);
    const Status status = guardAllocation([&] { return at.decoder(header, input, output, at.threads); });
    Said said{std::int32_t(status.code), {}};
    std::strncpy(said.message, status.message.c_str(), sizeof said.message - 1);
    std::memcpy(shared.data() + at.saidAt, &said, sizeof said);
    return status.ok();
}

Status statusOf(const isolated::Outcome& outcome, const Said& said, const ChildLimits& limits)
{
    switch (outcome.ending) {
    case isolated::Ending::Done: return {};
    case isolated::Ending::Failed: {
        if (said.code == std::int32_t(StatusCode::Ok)) return corrupt("image data damaged: " + outcome.message);
        const StatusCode code = codeOf(said);
        // Under a bound, an allocation that failed is the bound's doing.
        const bool bound = code == StatusCode::OutOfMemory && limits.memory > 0;
        return Status::error(bound ? StatusCode::MemoryBound : code, said.message);
    }
    case isolated::Ending::Crashed: return corrupt("image data damaged: " + outcome.message);
    case isolated::Ending::TimedOut: return Status::error(StatusCode::TimedOut, outcome.message);
    case isolated::Ending::OutOfMemory:
        return Status::error(limits.memory > 0 ? StatusCode::MemoryBound : StatusCode::OutOfMemory, outcome.message);
    case isolated::Ending::CannotStart: return Status::error(StatusCode::CannotStart, outcome.message);
    }
    return corrupt("image data damaged");
}

}  // namespace

Status decodeInChild(ChildDecoder decoder, ByteView header, ByteView input, std::size_t outputBytes,
                     const ChildLimits& limits, unsigned threads,
                     const std::function<Status(std::span<std::uint8_t> output)>& use)
{
    Layout at{decoder, threads, sizeof(Layout), header.size(), 0, input.size(), 0, outputBytes, 0};
    at.inputAt = at.headerAt + at.headerSize;
    at.outputAt = alignUp(at.inputAt + at.inputSize, 4096);  // whole pages, which moveOut gives back
    at.saidAt = alignUp(at.outputAt + outputBytes, alignof(Said));
    isolated::SharedBuffer shared(at.saidAt + sizeof(Said));
    if (!shared.data()) return outOfMemory("no memory for the image");
    std::memcpy(shared.data(), &at, sizeof at);
    if (!header.empty()) std::memcpy(shared.data() + at.headerAt, header.data(), header.size());
    if (!input.empty()) std::memcpy(shared.data() + at.inputAt, input.data(), input.size());

    // One child per thread of the caller, kept for the files that thread decodes.
    thread_local isolated::KeptChild kept;
    Said said{};
    Status status;
    for (int attempt = 0;; ++attempt) {
        std::memset(shared.data() + at.saidAt, 0, sizeof(Said));
        const bool warm = kept.served() > 0;
        const isolated::Outcome outcome = shared.fd() >= 0 ? kept.run(shared, runDecoder, limits.time, limits.memory)
                                                           : isolated::run(
                                                                 shared,
                                                                 [](isolated::SharedBuffer& b) {
                                                                     return runDecoder({b.data(), b.size()});
                                                                 },
                                                                 limits.time, limits.memory);
        std::memcpy(&said, shared.data() + at.saidAt, sizeof said);
        status = statusOf(outcome, said, limits);
        // The memory earlier files left in a kept child's heap counts against its bound: a file
        // held to it there has it tried once more in a fresh child, so that each file is bound
        // alone.
        if (status.code == StatusCode::MemoryBound && warm && attempt == 0) continue;
        break;
    }
    if (!status.ok()) return status;
    return use(std::span<std::uint8_t>(shared.data() + at.outputAt, outputBytes));
}

void moveOut(std::span<std::uint8_t> from, std::uint8_t* out) { isolated::moveOut(from, out); }

}  // namespace imaging
