// The shutdown command on Windows: shutdown.exe from the system's search path, started like any
// other child (CreateProcessW) with the agent's own environment, both streams into one text.
#include "os/shutdown.h"

#include "base/mutex.h"
#include "os/process.h"

namespace wdl::os {

namespace {

class CombinedOutput : public Writer {
 public:
  Error write(std::string_view data) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string text() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// How long the output may take to reach its end once shutdown.exe has exited.
constexpr std::chrono::seconds kOutputLimit{10};

}  // namespace

Error osShutdown(const std::string& kind) {
  ProcessCommand command;
  command.program = "shutdown";
  command.args = shutdownArgs(kind);
  command.env = processEnvironment();
  auto output = std::make_shared<CombinedOutput>();
  command.stdoutWriter = output;
  command.stderrWriter = output;
  const std::string flag = command.args[0];
  Error failure;
  if (Result<std::unique_ptr<Process>> process = Process::start(std::move(command)); !process.ok()) {
    failure = process.error();
  } else {
    failure = (*process)->wait();
    (void)(*process)->waitOutput(kOutputLimit);  // the text so far is what is reported
  }
  if (!failure) return Error();
  const std::string text = output->text();
  return Error::New("shutdown " + flag + " failed with: " + (text.empty() ? failure.message() : text));
}

}  // namespace wdl::os
