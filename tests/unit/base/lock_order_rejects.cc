// A lock order the clang build must refuse: the REJECT_ case, compiled on its own by a test that
// expects the compiler to fail naming the locks, takes a lock after one it is declared before.
// Built as it is, the file compiles.
#include "base/log.h"
#include "base/mutex.h"

namespace wdl {

// Like the state lock: taken before the logger's, so that it may log while held.
class Outer {
 public:
  void logWhileHeld(Logger& log) EXCLUDES(outer) {
    MutexLock held(outer);
    MutexLock line(log.mu_);
  }
#if defined(REJECT_OtherOrder)
  void takeWhileLogging(Logger& log) EXCLUDES(outer) {
    MutexLock line(log.mu_);
    MutexLock held(outer);
  }
#endif

 private:
  Mutex outer ACQUIRED_BEFORE(Logger::mu_);
};

}  // namespace wdl
