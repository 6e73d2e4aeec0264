// The OS a test runs on, for tables that give each OS's rule or each OS's command side by side.
#pragma once

namespace wdl::testing {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// Of a pair given for POSIX and for Windows, the one of the OS the test runs on.
template <class T>
const T& onThisOs(const T& posix, const T& windows) {
  return kOnWindows ? windows : posix;
}

}  // namespace wdl::testing
