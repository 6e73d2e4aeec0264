#include "base/thread_name.h"

#include <string>

#include <pthread.h>

namespace wdl {

namespace {
constexpr size_t kMaxName = 15;  // Linux: 16 bytes with the terminating NUL
}

void setThreadName(std::string_view name) {
  std::string cut(name.substr(0, kMaxName));
  // The Windows build has the POSIX threads of winpthreads too, which name the thread for
  // debuggers.
  (void)pthread_setname_np(pthread_self(), cut.c_str());  // a name only helps debugging
}

}  // namespace wdl
