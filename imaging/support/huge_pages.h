// Large buffers on 2 MiB pages, because page faults are costly on virtual machines
// (bench/NOTES.md); the kernel gives huge pages to ranges that ask for them when it is set to
// "madvise".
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
