// How the process's allocator should treat the buffers of a batch of conversions.
#pragma once

// Applied by the conversion library itself as the program loads, before main starts any
// thread; callers need not call it. Calling it again changes nothing.
void UseConversionMemoryPolicy();
