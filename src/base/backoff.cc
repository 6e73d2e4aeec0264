/*
 * Retries an operation, pausing on the caller's clock; with zero or negative attempts it never
 * runs and the result reads as success.
 */
#include "base/backoff.h"

#include <algorithm>

namespace wdl {

Error withBackOff(Clock& clock, int attempts, const std::function<Error()>& op) {
  using std::chrono::seconds;
  seconds delay(1);
  Error err;
  for (int i = 0; i < attempts; ++i) {
    err = op();
    if (!err) return Error();
    clock.sleep(delay);
    delay = std::min(delay * 2, seconds(60));
  }
  return err;
}

}  // namespace wdl
