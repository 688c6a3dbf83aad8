#include "imaging/support/huge_pages.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace imaging {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below two huge pages there is little to gain and the block likely sits in the heap among others.
constexpr std::size_t kSmallest = 2 * kHugePage;

}  // namespace

void preferHugePages(void* data, std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    if (!data || size < kSmallest) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    // A refusal (no huge page support) leaves ordinary pages, which work just as well.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void reserveLarge(Bytes& bytes, std::size_t capacity)
{
    if (capacity <= bytes.capacity()) return;
    // The advice must come before the old bytes are copied in, or their pages stay small.
    Bytes grown;
    grown.reserve(capacity);
    preferHugePages(grown.data(), grown.capacity());
    grown.assign(bytes.begin(), bytes.end());
    bytes.swap(grown);
}

void resizeLarge(Bytes& bytes, std::size_t size)
{
    if (size > bytes.capacity()) reserveLarge(bytes, std::max(size, bytes.capacity() * 2));
    bytes.resize(size);
}

}  // namespace imaging
