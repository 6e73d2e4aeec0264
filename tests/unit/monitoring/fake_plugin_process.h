// A plugin process under the test's control: its output comes from the test, it ends when the test
// says so or when it is terminated (unless it ignores the first request, as some programs do).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "monitoring/plugin.h"

namespace wdl::monitoring::testing {

class FakePluginProcess : public PluginProcess {
 public:
  FakePluginProcess(int pid, std::shared_ptr<Writer> out, bool ignoreFirstTerminate = false)
      : pid_(pid), out_(std::move(out)), ignoreFirst_(ignoreFirstTerminate) {}

  int pid() const override { return pid_; }
  Error wait() override {
    (void)ended_.receive();
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
    return exitError_;
  }
  Error terminate(bool force) override {
    terminations.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reaped_) return Error::New("os: process already finished");
    }
    if (!force && ignoreFirst_) return Error();
    exit(Error::New("signal: terminated"));
    return Error();
  }

  // Test side: output as the process's output copy delivers it, and the end of the process.
  void print(std::string_view text) { (void)out_->write(text); }
  void exit(Error err = Error()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!exitError_ && !exited_) exitError_ = err;
      exited_ = true;
    }
    ended_.close();
  }

  bool ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return exited_;
  }

  std::atomic<int> terminations{0};

 private:
  const int pid_;
  const std::shared_ptr<Writer> out_;
  const bool ignoreFirst_;
  Channel<bool> ended_{0};
  std::mutex mu_;  // guards the fields below
  Error exitError_;
  bool exited_ = false;
  bool reaped_ = false;
};

// Hands out fake processes and remembers every start.
class FakeLauncher {
 public:
  struct Start {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::shared_ptr<FakePluginProcess> process;  // null when the start failed
  };

  PluginLauncher launcher() {
    return [this](const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::shared_ptr<Writer> out) -> Result<std::unique_ptr<PluginProcess>> {
      std::lock_guard<std::mutex> lock(mu_);
      if (failStarts_) {
        starts_.push_back({argv, env, nullptr});
        return Error::New("exec: \"powershell\": executable file not found in $PATH");
      }
      auto p = std::make_shared<FakePluginProcess>(1000 + int(starts_.size()), std::move(out),
                                                  ignoreTerminate_);
      starts_.push_back({argv, env, p});
      return std::unique_ptr<PluginProcess>(new Forward(p));
    };
  }
  void failStarts(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    failStarts_ = fail;
  }
  void ignoreTerminate(bool ignore) {
    std::lock_guard<std::mutex> lock(mu_);
    ignoreTerminate_ = ignore;
  }
  std::vector<Start> starts() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  size_t count() { return starts().size(); }

 private:
  // The plugin owns its process; the test keeps a handle on the same fake.
  struct Forward : PluginProcess {
    explicit Forward(std::shared_ptr<FakePluginProcess> p) : p(std::move(p)) {}
    int pid() const override { return p->pid(); }
    Error wait() override { return p->wait(); }
    Error terminate(bool force) override { return p->terminate(force); }
    std::shared_ptr<FakePluginProcess> p;
  };

  std::mutex mu_;  // guards everything below
  std::vector<Start> starts_;
  bool failStarts_ = false;
  bool ignoreTerminate_ = false;
};

}  // namespace wdl::monitoring::testing
