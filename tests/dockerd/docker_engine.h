// A real Docker engine for tests: Debian's dockerd started as root on a scratch data root and
// socket, with no networking of its own (no bridge, no iptables), and the docker CLI pointed at
// it. Images come from `docker import` of a root holding only busybox, so no registry is needed.
// Start() fails with a message naming what this machine lacks (root, the packages, cgroups).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "process.h"

namespace wdl::dockerd {

class DockerEngine {
 public:
  DockerEngine();
  ~DockerEngine();  // stops the engine and removes the scratch directory
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // Starts dockerd (again, after Stop) and waits until it answers.
  Error Start();
  // Stops dockerd (its containers end with it) and waits for it to exit.
  void Stop();

  // "unix://<dir>/docker.sock"
  std::string endpoint() const { return "unix://" + socket_; }
  const std::string& socketPath() const { return socket_; }

  // Runs the docker CLI against this engine; its standard output, trimmed, or the failure with
  // its standard error.
  Result<std::string> docker(const std::vector<std::string>& args);
  // Imports the busybox root as the image `name` ("tiny:1"); returns the image id.
  Result<std::string> importImage(const std::string& name);
  // Starts a detached container running `sleep 3600`, without networking; returns its id.
  Result<std::string> runSleeper(const std::string& name, const std::string& image,
                                 const std::vector<std::string>& extraArgs = {});

 private:
  std::string dir_;
  std::string socket_;
  std::unique_ptr<e2e::Process> daemon_;
};

}  // namespace wdl::dockerd
