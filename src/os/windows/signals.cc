// Console control events as signals: Ctrl+C and Ctrl+Break arrive as the interrupt; closing the
// console, logging off and shutting down as the termination signal. The system calls the handler
// on a thread of its own, which sends the number on; for the three ending events it then waits
// until the notifier is dropped (the agent has wound down), since the system ends the process as
// soon as the handler returns from one of those.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>

#include "os/signals.h"
#include "os/windows/windows_os.h"

namespace wdl::os {

namespace {

class ConsoleNotifier;
std::atomic<ConsoleNotifier*> current{nullptr};

class ConsoleNotifier : public SignalNotifier {
 public:
  ConsoleNotifier(std::shared_ptr<Channel<int>> out, const std::vector<int>& signals)
      : out_(std::move(out)), signals_(signals.begin(), signals.end()),
        released_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~ConsoleNotifier() override {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    current.store(nullptr);
    ::SetEvent(released_.get());
    // Handlers still inside deliver() hold the lock; wait for them to leave.
    std::lock_guard<std::mutex> lock(mu_);
  }

  static BOOL WINAPI onControl(DWORD event) {
    ConsoleNotifier* self = current.load();
    if (self == nullptr) return FALSE;
    return self->deliver(event);
  }

 private:
  BOOL deliver(DWORD event) {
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
    if (signals_.count(sig) == 0) return FALSE;  // not asked for: the system's default
    {
      std::lock_guard<std::mutex> lock(mu_);
      (void)out_->send(sig);
    }
    if (ending) ::WaitForSingleObject(released_.get(), INFINITE);
    return TRUE;
  }

  std::mutex mu_;  // held while a handler sends, so the destructor outwaits it
  const std::shared_ptr<Channel<int>> out_;
  const std::set<int> signals_;
  windows::ScopedHandle released_;
};

}  // namespace

Result<std::unique_ptr<SignalNotifier>> notifySignals(std::shared_ptr<Channel<int>> out,
                                                      const std::vector<int>& signals) {
  auto notifier = std::make_unique<ConsoleNotifier>(std::move(out), signals);
  ConsoleNotifier* expected = nullptr;
  if (!current.compare_exchange_strong(expected, notifier.get())) {
    return Error::New("signals are already being caught");
  }
  if (!::SetConsoleCtrlHandler(ConsoleNotifier::onControl, TRUE)) {
    current.store(nullptr);
    return Error::New("SetConsoleCtrlHandler: " + windows::systemMessage(::GetLastError()));
  }
  return std::unique_ptr<SignalNotifier>(std::move(notifier));
}

}  // namespace wdl::os
