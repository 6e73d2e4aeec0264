#include "os/process_memory.h"

#include <fstream>
#include <string>

namespace wdl::os {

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
