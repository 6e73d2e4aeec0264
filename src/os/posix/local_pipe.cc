#include "os/local_pipe.h"

namespace wdl::os {

Result<std::unique_ptr<PipeConnection>> connectPipe(const std::string& path, const PipeLimits&) {
  return Error::New("open " + path + ": named pipes exist only on Windows");
}

}  // namespace wdl::os
