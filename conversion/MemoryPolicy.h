// How the process's allocator should treat the buffers of a batch of conversions.
#pragma once

// To be called once, at program start, before any other thread runs.
void UseConversionMemoryPolicy();
