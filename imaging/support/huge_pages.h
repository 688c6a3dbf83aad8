// Large buffers on 2 MiB pages. Each page fault is costly on virtual machines (about 25 µs
// here), and a 50-megapixel frame faulted in 4 KiB at a time took longer than decoding it;
// the kernel gives huge pages to ranges that ask for them when it is set to "madvise".
#pragma once

#include <cstddef>

#include "imaging/support/bytes.h"

namespace imaging {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size), before they are
// first touched. Small buffers and systems without the facility are left as they are.
void preferHugePages(void* data, std::size_t size);

// bytes.reserve(capacity) with huge pages for the new block.
void reserveLarge(Bytes& bytes, std::size_t capacity);

// bytes.resize(size), growing the block geometrically, with huge pages for a new block.
void resizeLarge(Bytes& bytes, std::size_t size);

}  // namespace imaging
