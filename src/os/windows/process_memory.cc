#include "os/process_memory.h"

#include <windows.h>
#include <psapi.h>

namespace wdl::os {

uint64_t processMemoryBytes() {
  // The working set is the Windows counterpart of the resident set.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// Nothing to bound: the C runtime allocates from the one process heap for every thread.
void boundAllocator() {}

}  // namespace wdl::os
