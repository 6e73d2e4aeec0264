#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace wdl {
namespace {

std::string nameOf(std::thread& t) {
  char buf[64] = {};
  pthread_getname_np(t.native_handle(), buf, sizeof buf);
  return buf;
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToFifteenBytes) {
  for (std::string name : {"wdl-router", "wdl-audit-123456789"}) {
    std::mutex mu;
    std::condition_variable cv;
    bool named = false, done = false;
    std::thread t([&] {
      setThreadName(name);
      std::unique_lock<std::mutex> lock(mu);
      named = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(nameOf(t), name.substr(0, 15));
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    t.join();
  }
}

}  // namespace
}  // namespace wdl
