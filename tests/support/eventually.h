// Waiting in a test for what another thread or process makes true.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace wdl::testing {

// How long a test waits for what should happen. It only bounds a broken build: a working one never
// comes near it, however slow the machine (a sanitized build on a loaded one takes seconds over a
// large message).
inline constexpr std::chrono::seconds kTestPatience{30};

// Polls `cond` in real time until it holds; false once `limit` has passed without it. The polls
// start a millisecond apart and spread out to 50 ms, so a quick condition is seen at once and a
// slow probe (a request, a process listing) is not run in a tight loop.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration limit = kTestPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace wdl::testing
