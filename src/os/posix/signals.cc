#include "os/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace wdl::os {

namespace {

// The write end of the pipe, read by the handler; -1 while no notifier lives.
std::atomic<int> pipeWriteFd{-1};

// Async-signal-safe: one write of one byte; a full pipe drops the byte (the reader is behind by
// 64 KiB of signals, which only a flood produces).
extern "C" void onSignal(int sig) {
  const int saved = errno;
  const int fd = pipeWriteFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);  // a full pipe has a wake-up pending already
  }
  errno = saved;
}

Error systemError(const char* what) { return Error::New(std::string(what) + ": " + strerror(errno)); }

class PipeNotifier : public SignalNotifier {
 public:
  PipeNotifier(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

  ~PipeNotifier() override {
    for (const auto& [sig, old] : previous_) (void)sigaction(sig, &old, nullptr);  // cannot fail
    pipeWriteFd.store(-1);
    const unsigned char stop = 0;  // no signal has number 0
    (void)!::write(writeFd_, &stop, 1);  // a full pipe wakes the reader as well
    if (reader_.joinable()) reader_.join();
    ::close(readFd_);
    ::close(writeFd_);
  }

  Error install(const std::vector<int>& signals) {
    for (int sig : signals) {
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (sigaction(sig, &action, &old) != 0) return systemError("sigaction");
      previous_.emplace(sig, old);
    }
    return Error();
  }

  void start(std::shared_ptr<Channel<int>> out) {
    reader_ = std::thread([this, out = std::move(out)] {
      (void)pthread_setname_np(pthread_self(), "wdl-signals");  // a name only helps debugging
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(readFd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        if (!out->send(byte)) return;  // the queue was closed: nobody listens any more
      }
    });
  }

 private:
  const int readFd_;
  const int writeFd_;
  std::map<int, struct sigaction> previous_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<SignalNotifier>> notifySignals(std::shared_ptr<Channel<int>> out,
                                                      const std::vector<int>& signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe");
  // The handler must never block; the reader blocks on its end.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    Error err = systemError("fcntl");
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  int expected = -1;
  if (!pipeWriteFd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::New("signals are already being caught");
  }
  auto notifier = std::make_unique<PipeNotifier>(fds[0], fds[1]);
  notifier->start(std::move(out));
  if (Error err = notifier->install(signals)) return err;
  return std::unique_ptr<SignalNotifier>(std::move(notifier));
}

}  // namespace wdl::os
