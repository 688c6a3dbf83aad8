#include "conversion/MemoryPolicy.h"

#include <cstddef>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void UseConversionMemoryPolicy()
{
#if defined(__GLIBC__)
    // Buffers of one file stay in the heap for the next, so that their pages are not faulted
    // and zeroed again; frames of 32 MiB and more are still given back when freed, and fixed
    // thresholds keep the heap near one photo's peak (bench/NOTES.md).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}
