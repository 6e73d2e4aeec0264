// An object that background tasks of a test may still touch after the test ends: never freed,
// and kept reachable from a global so the leak checker does not report it.
#pragma once

#include <mutex>
#include <vector>

namespace wdl::testing {

template <typename T>
T& keptForProcess(T* object) {
  static std::mutex mu;
  static auto* kept = new std::vector<void*>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(object);
  return *object;
}

}  // namespace wdl::testing
