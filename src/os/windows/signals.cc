// Console control events as signals: Ctrl+C and Ctrl+Break arrive as the interrupt; closing the
// console, logging off and shutting down as the termination signal. The system calls the handler
// on a thread of its own, which sends the number on; for the three ending events it then waits
// until the notifier is dropped (the agent has wound down), since the system ends the process as
// soon as the handler returns from one of those.
#include <windows.h>

#include <set>

#include "base/mutex.h"
#include "os/signals.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

// What the live notifier asked for. The handler copies it under the lock and sends outside it, so
// a full queue never holds up the notifier's end.
struct Subscription {
  std::shared_ptr<Channel<int>> out;
  std::set<int> signals;
};

Mutex subscriptionMu;
Subscription* subscription GUARDED_BY(subscriptionMu) = nullptr;  // set while a notifier lives

// Set when the live notifier is dropped; reset when the next one starts. Never closed, so a
// handler still waiting on it after the notifier has gone is safe.
HANDLE releasedEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

class ConsoleNotifier : public SignalNotifier {
 public:
  ConsoleNotifier(std::shared_ptr<Channel<int>> out, const std::vector<int>& signals)
      : subscription_{std::move(out), std::set<int>(signals.begin(), signals.end())} {}

  Error start() {
    {
      MutexLock lock(subscriptionMu);
      if (subscription != nullptr) return Error::New("signals are already being caught");
      subscription = &subscription_;
      ::ResetEvent(releasedEvent());
    }
    if (!::SetConsoleCtrlHandler(windows::consoleControlHandler, TRUE)) {
      Error err = Error::New("SetConsoleCtrlHandler: " + windows::systemMessage(::GetLastError()));
      MutexLock lock(subscriptionMu);
      subscription = nullptr;
      return err;
    }
    started_ = true;
    return Error();
  }

  ~ConsoleNotifier() override {
    if (!started_) return;
    ::SetConsoleCtrlHandler(windows::consoleControlHandler, FALSE);
    MutexLock lock(subscriptionMu);
    subscription = nullptr;
    ::SetEvent(releasedEvent());
  }

 private:
  Subscription subscription_;
  bool started_ = false;
};

}  // namespace

namespace windows {

BOOL WINAPI consoleControlHandler(DWORD event) {
  int sig;
  bool ending = false;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = kSigInt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = kSigTerm;
      ending = true;
      break;
    default:
      return FALSE;
  }
  std::shared_ptr<Channel<int>> out;
  {
    MutexLock lock(subscriptionMu);
    if (subscription == nullptr || subscription->signals.count(sig) == 0) {
      return FALSE;  // not asked for: the system's default
    }
    out = subscription->out;
  }
  (void)out->send(sig);  // false once closed: nobody listens any more
  if (ending) ::WaitForSingleObject(releasedEvent(), INFINITE);
  return TRUE;
}

}  // namespace windows

Result<std::unique_ptr<SignalNotifier>> notifySignals(std::shared_ptr<Channel<int>> out,
                                                      const std::vector<int>& signals) {
  auto notifier = std::make_unique<ConsoleNotifier>(std::move(out), signals);
  if (Error err = notifier->start()) return err;
  return std::unique_ptr<SignalNotifier>(std::move(notifier));
}

}  // namespace wdl::os
