// What the JPEG XR decoder and encoder share: jxrlib's headers made usable from C++, and
// owners for its objects. Include this after every standard header: jxrlib's annotation
// macros (__bound and friends) break the standard library's headers included after them.
#pragma once

// jxrlib's headers need these outside Windows; defined here too so that tests making
// fixtures with jxrlib itself see the same declarations.
#ifndef __ANSI__
#define __ANSI__
#endif
#ifndef DISABLE_PERF_MEASUREMENT
#define DISABLE_PERF_MEASUREMENT
#endif

extern "C" {
#include <JXRGlue.h>
}
// JXRGlue.h defines these as macros; they would clash with std::min, std::max and GoogleTest.
#undef min
#undef max
#undef Test
#undef Call

namespace imaging::jxr::glue {

struct DecoderDeleter {
    void operator()(PKImageDecode* p) const
    {
        if (p) p->Release(&p);
    }
};
struct EncoderDeleter {
    void operator()(PKImageEncode* p) const
    {
        if (p) p->Release(&p);
    }
};
struct ConverterDeleter {
    void operator()(PKFormatConverter* p) const
    {
        if (p) p->Release(&p);
    }
};
struct MemoryStreamDeleter {
    void operator()(WMPStream* p) const
    {
        if (p) CloseWS_Memory(&p);
    }
};

inline bool sameFormat(const PKPixelFormatGUID& a, const PKPixelFormatGUID& b) { return IsEqualGUID(a, b) != 0; }

}  // namespace imaging::jxr::glue
