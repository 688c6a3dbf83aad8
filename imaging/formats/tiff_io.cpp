#include "imaging/formats/tiff_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "imaging/support/huge_pages.h"

namespace imaging::tiff::detail {

namespace {

int keepFirstError(TIFF*, void* user, const char*, const char* fmt, va_list args)
{
    auto* diag = static_cast<Diagnostics*>(user);
    if (diag->firstError.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, args);
        try {
            diag->firstError = text;
        } catch (...) {
            // Out of memory while reporting: the failure status still comes through.
        }
    }
    return 1;  // handled: libtiff must not fall back to its stderr handler
}

int noteWarning(TIFF*, void* user, const char* module, const char* fmt, va_list args)
{
    if (module && std::strcmp(module, "JPEGLib") == 0) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, args);
        // "Premature end of JPEG file", "... premature end of data segment"
        if (std::strstr(text, "remature end")) static_cast<Diagnostics*>(user)->dataEndedEarly = true;
    }
    return 1;  // other warnings (unknown tags and the like) do not matter to us
}

toff_t seekTo(std::uint64_t& pos, std::uint64_t size, toff_t offset, int whence)
{
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = pos;
    else if (whence == SEEK_END)
        base = size;
    else if (whence != SEEK_SET)
        return toff_t(-1);
    // libtiff passes negative SEEK_CUR/SEEK_END offsets as wrapped unsigned values.
    const std::uint64_t target = base + offset;
    if (whence != SEEK_SET && std::int64_t(offset) < 0 && target > base) return toff_t(-1);
    if (target > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return toff_t(-1);
    pos = target;
    return pos;
}

tmsize_t readIn(thandle_t h, void* buf, tmsize_t size)
{
    auto* s = static_cast<ReadStream*>(h);
    if (size <= 0 || s->pos >= s->bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), s->bytes.size() - s->pos);
    std::memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return tmsize_t(n);
}

tmsize_t refuseWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekIn(thandle_t h, toff_t offset, int whence)
{
    auto* s = static_cast<ReadStream*>(h);
    return seekTo(s->pos, s->bytes.size(), offset, whence);
}

toff_t sizeIn(thandle_t h) { return static_cast<ReadStream*>(h)->bytes.size(); }

tmsize_t readOut(thandle_t h, void* buf, tmsize_t size)
{
    auto* s = static_cast<WriteStream*>(h);
    if (size <= 0 || s->pos >= s->data.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return tmsize_t(n);
}

tmsize_t writeOut(thandle_t h, void* buf, tmsize_t size)
{
    auto* s = static_cast<WriteStream*>(h);
    if (size < 0) return -1;
    const std::uint64_t end = s->pos + std::uint64_t(size);
    try {
        if (end > s->data.size()) resizeLarge(s->data, end);  // geometric growth, zero-filled gaps
    } catch (...) {
        s->failed = true;
        return -1;
    }
    if (size) std::memcpy(s->data.data() + s->pos, buf, std::size_t(size));
    s->pos = end;
    return size;
}

toff_t seekOut(thandle_t h, toff_t offset, int whence)
{
    auto* s = static_cast<WriteStream*>(h);
    return seekTo(s->pos, s->data.size(), offset, whence);
}

toff_t sizeOut(thandle_t h) { return static_cast<WriteStream*>(h)->data.size(); }

int closeNothing(thandle_t) { return 0; }

// No mapping: libtiff then reads through the callbacks, which bound every access.
int noMap(thandle_t, void**, toff_t*) { return 0; }
void noUnmap(thandle_t, void*, toff_t) {}

}  // namespace

OpenOptions::OpenOptions(Diagnostics& diag, std::size_t maxSingleAlloc) : options_(TIFFOpenOptionsAlloc())
{
    if (!options_) return;
    TIFFOpenOptionsSetErrorHandlerExtR(options_, keepFirstError, &diag);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, noteWarning, &diag);
    if (maxSingleAlloc) {
        const auto cap = std::min<std::uint64_t>(maxSingleAlloc, std::uint64_t(std::numeric_limits<tmsize_t>::max()));
        TIFFOpenOptionsSetMaxSingleMemAlloc(options_, tmsize_t(cap));
    }
}

OpenOptions::~OpenOptions() { TIFFOpenOptionsFree(options_); }

TiffPtr openReader(ReadStream& stream, const OpenOptions& options)
{
    // Without options libtiff would print to stderr; refuse rather than be noisy.
    if (!options.get()) return nullptr;
    // "m": never map; everything goes through readIn, which cannot run past the buffer.
    return TiffPtr(TIFFClientOpenExt("input", "rm", &stream, readIn, refuseWrite, seekIn, closeNothing, sizeIn, noMap,
                                     noUnmap, options.get()));
}

TiffPtr openWriter(WriteStream& stream, const char* mode, const OpenOptions& options)
{
    if (!options.get()) return nullptr;
    return TiffPtr(TIFFClientOpenExt("output", mode, &stream, readOut, writeOut, seekOut, closeNothing, sizeOut, noMap,
                                     noUnmap, options.get()));
}

}  // namespace imaging::tiff::detail
