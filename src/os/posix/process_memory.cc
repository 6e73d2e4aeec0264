#include "os/process_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>
#include <string>

namespace wdl::os {

void boundAllocator() {
#if defined(__GLIBC__)
  // One heap for all threads: small allocations stay fast in each thread's own cache, and the
  // agent's threads seldom allocate at the same time.
  mallopt(M_ARENA_MAX, 1);
  // Fixed at the allocator's initial value, which turns off its raising: blocks of 128 KiB and
  // more are mapped on their own and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

uint64_t processMemoryBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      try {
        return std::stoull(line.substr(6)) * 1024;  // the kernel writes kB
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace wdl::os
