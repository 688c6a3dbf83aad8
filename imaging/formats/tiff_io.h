// What the TIFF reader and writer share: libtiff handles over bytes in memory, with
// libtiff's messages kept per handle instead of going to stderr.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

#include "imaging/bitmap.h"

namespace imaging::tiff::detail {

// Messages libtiff gave while one handle was open. The first error explains a failure best.
struct Diagnostics {
    std::string firstError;
    // libjpeg only warns when a strip's data stops early, and then fills the rest with grey.
    bool dataEndedEarly = false;
    std::string describe(const char* fallback) const { return firstError.empty() ? fallback : firstError; }
};

// Open options that route errors and warnings into diag and cap each libtiff allocation.
class OpenOptions {
public:
    OpenOptions(Diagnostics& diag, std::size_t maxSingleAlloc);
    ~OpenOptions();
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;
    TIFFOpenOptions* get() const { return options_; }

private:
    TIFFOpenOptions* options_;
};

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Read-only view of the dropped bytes; must outlive the handle.
struct ReadStream {
    ByteView bytes;
    std::uint64_t pos = 0;
};

// A file growing in memory; seeking past the end and writing fills the gap with zeros.
struct WriteStream {
    Bytes data;
    std::uint64_t pos = 0;
    bool failed = false;  // an allocation failed inside a callback
};

TiffPtr openReader(ReadStream& stream, const OpenOptions& options);
TiffPtr openWriter(WriteStream& stream, const char* mode, const OpenOptions& options);

}  // namespace imaging::tiff::detail
