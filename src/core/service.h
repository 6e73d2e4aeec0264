// The agent's side of running as a Windows service and of handing over to a new program: the
// service's stop and the graceful restart go into the termination path, a self-upgrade replaces
// the program (in place where the system can, through the service manager on Windows), and
// -install_service / -uninstall_service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "core/lifecycle_wiring.h"
#include "core/options.h"
#include "core/paths.h"
#include "localapi/listener.h"
#include "os/os.h"

namespace wdl::core {

// The platform layer of the service's process: the exit reports STOPPED with its status first.
class ServiceOs : public os::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  void exit(int status) override;
};

// Sets the service up for the agent before start-up: the stop goes into the termination path,
// and the service's environment and a roll-back's notes are taken.
void prepareService(os::Os& os, Termination& termination);

// What -install_service and -uninstall_service use of the agent.
struct ServiceCommandWiring {
  const Options* options = nullptr;
  const Paths* paths = nullptr;
  os::Os* os = nullptr;
  WriteCloser* console = nullptr;       // what was done
  WriteCloser* errorConsole = nullptr;  // why it failed
};

// -install_service and -uninstall_service: the exit status when one was given.
std::optional<int> serviceCommand(const ServiceCommandWiring& wiring);

// Starts the termination path as a termination signal does; before the handler is installed the
// process ends at once, as the signal's default does.
void requestTermination(os::Os& os, Termination& termination);

// The graceful restart's service restart: through the service manager as a service (the process
// then ends and this does not return); from a console it only logs.
void osService(os::Os& os, Termination& termination);

// What the hand-over of a self-upgrade uses of the agent.
struct HandOverWiring {
  os::Os* os = nullptr;
  Termination* termination = nullptr;
  std::vector<std::string> args;                           // the command line, args[0] the program
  std::shared_ptr<localapi::LocalListener> localListener;  // closed first; may be null
};

// The hand-over of a self-upgrade to the executable at `path` (self-checked, audit flushed): the
// same process runs it where the system can replace the program, the service manager restarts
// the service on it on Windows; from a Windows console the agent keeps running. Returns when the
// agent goes on with the old program.
void osExecSelf(const HandOverWiring& wiring, const std::string& path);

}  // namespace wdl::core
