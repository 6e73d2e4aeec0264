// Signals as values: the signals a process asks for are delivered, by number, into a queue that a
// task of the agent reads, so no work is done in a signal handler. On this system the handler only
// writes the number into a pipe; the thread "wdl-signals" reads it and sends it on. (On Windows the
// console's close, log-off and shutdown events arrive as the termination signal, Ctrl+C and
// Ctrl+Break as the interrupt.)
#pragma once

#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace wdl::os {

inline constexpr int kSigInt = 2;
inline constexpr int kSigPipe = 13;
inline constexpr int kSigTerm = 15;

// While it lives, the signals it was created for are caught and sent to its queue one by one (the
// sender waits while the queue is full: signals of one kind that arrive meanwhile may merge into
// one, as the system merges them). Dropping it restores the dispositions found before and stops
// the thread. One per process at a time.
class SignalNotifier {
 public:
  virtual ~SignalNotifier() = default;
};

// Starts catching `signals` into `out`. Fails when another notifier is alive or the system refuses
// a pipe, a thread or a handler.
Result<std::unique_ptr<SignalNotifier>> notifySignals(std::shared_ptr<Channel<int>> out,
                                                      const std::vector<int>& signals);

}  // namespace wdl::os
