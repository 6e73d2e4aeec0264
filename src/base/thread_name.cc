#include "base/thread_name.h"

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace wdl {

namespace {
constexpr size_t kMaxName = 15;  // Linux: 16 bytes with the terminating NUL
}

void setThreadName(std::string_view name) {
  std::string cut(name.substr(0, kMaxName));
#ifdef _WIN32
  std::wstring wide(cut.begin(), cut.end());  // the names are ASCII
  (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
#else
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace wdl
