#include "monitoring/plugin.h"
#include "os/process.h"

namespace wdl::monitoring {

namespace {

// How long the output copy may take to reach its end after the process has gone, before a
// grandchild that escaped the group and holds the pipe is given up on.
constexpr std::chrono::milliseconds kOutputDrain{1000};

class OsPluginProcess : public PluginProcess {
 public:
  explicit OsPluginProcess(std::unique_ptr<os::Process> p) : p_(std::move(p)) {}
  int pid() const override { return p_->pid(); }
  Error wait() override {
    Error err = p_->wait();
    (void)p_->waitOutput(kOutputDrain);  // output still unread after the drain time is dropped
    return err;
  }
  Error terminate(bool force) override { return force ? p_->kill() : p_->terminate(); }

 private:
  const std::unique_ptr<os::Process> p_;
};

}  // namespace

PluginLauncher defaultPluginLauncher() {
  return [](const std::vector<std::string>& argv, const std::vector<std::string>& env,
            std::shared_ptr<Writer> out) -> Result<std::unique_ptr<PluginProcess>> {
    os::ProcessCommand command;
    command.program = argv.at(0);
    command.args.assign(argv.begin() + 1, argv.end());
    command.env = env;
    command.stdoutWriter = std::move(out);  // standard error is discarded
    Result<std::unique_ptr<os::Process>> started = os::Process::start(std::move(command));
    if (!started.ok()) return started.error();
    return std::unique_ptr<PluginProcess>(new OsPluginProcess(std::move(started).value()));
  };
}

}  // namespace wdl::monitoring
