// Waiting in a test for a call that may deadlock.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "support/eventually.h"

namespace wdl::testing {

// Runs `call` and waits for it to return. A call that never returns is a deadlock that nothing
// else would end (the test's own teardown would wait on it too), so the test program ends with a
// message naming `what`.
inline void returns(const char* what, const std::function<void()>& call) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(kTestPatience) != std::future_status::ready) {
    std::fprintf(stderr, "%s never returned: deadlocked\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  thread.join();
}

}  // namespace wdl::testing
