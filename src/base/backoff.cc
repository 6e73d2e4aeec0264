/*
 * Runs an operation until it succeeds or its attempts run out; with none allowed, it reports
 * success.
 */
#include "base/backoff.h"

namespace wdl {

Error withBackOff(Clock& clock, int attempts, const std::function<Error()>& op) {
  Clock::Duration delay = kRetryBackoff.first;
  Error err;
  for (int i = 0; i < attempts; ++i) {
    err = op();
    if (!err) return Error();
    clock.sleep(delay);
    delay = kRetryBackoff.after(delay);
  }
  return err;
}

}  // namespace wdl
