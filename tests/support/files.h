// Files as tests see them: what the code under test wrote, read back whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace wdl::testing {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

}  // namespace wdl::testing
