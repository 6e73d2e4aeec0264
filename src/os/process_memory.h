// The memory of the agent's own process.
#pragma once

#include <cstdint>

namespace wdl::os {

// Bytes of memory the process holds from the system (its resident set); 0 when unknown.
uint64_t processMemoryBytes();

}  // namespace wdl::os
