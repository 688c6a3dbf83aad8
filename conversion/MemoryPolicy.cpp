#include "conversion/MemoryPolicy.h"

#include <cstddef>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void UseConversionMemoryPolicy()
{
#if defined(__GLIBC__)
    // A batch converts one file after another, each allocating buffers of about the same sizes.
    // Kept in the heap, the next file reuses pages the last one touched; mapped and unmapped
    // each time, every page costs a fault and a kernel zero fill again, which took half of a
    // photo's conversion time (measured in a virtual machine, where faults cost the most).
    // Frames of 32 MiB and more (about 10 megapixels of RGB) are still mapped and given back
    // when freed, so that one large photo does not leave the heap at its size; and free
    // memory at the top of the heap is kept up to 64 MiB. Left to itself, glibc raises its
    // mapping threshold to the size of the last large block freed, and over a batch of photos
    // of different sizes the process grew by a third above one photo's peak; fixed, the batch
    // stays within a few percent of its largest photo.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}
