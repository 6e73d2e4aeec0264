// The memory of the agent's own process.
#pragma once

#include <cstdint>

namespace wdl::os {

// Bytes of memory the process holds from the system (its resident set); 0 when unknown.
uint64_t processMemoryBytes();

// Keeps the memory of a long-running process with many mostly idle threads at a bound. Call it
// first thing in main, before any thread starts. The C library's allocator here would otherwise
// give threads heaps of their own (up to eight per core), each keeping the pages freed in it, and
// would raise its threshold for mapping large blocks to the largest block freed, after which
// every large temporary buffer (a request body) is carved from a heap that then keeps its pages.
// Both let private memory creep up with traffic. Does nothing where the allocator needs no help.
void boundAllocator();

}  // namespace wdl::os
