#include "os/exec_self.h"

namespace wdl::os {

bool canExecSelf() { return false; }

Error execSelf(const std::string& path, const std::vector<std::string>&) {
  return Error::New("execve " + path + ": not available on Windows");
}

}  // namespace wdl::os
