// Fakes shared by the core tests: a platform layer with its own environment and a catchable exit.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "os/os.h"

namespace wdl::core::testing {

// What the fake exit throws.
struct ExitCalled {
  int status;
};

// The real platform layer with a private environment, a settable boot time and a throwing exit.
class FakeOs : public os::OsWrapper {
 public:
  FakeOs() : os::OsWrapper(os::defaultOs()) {}

  std::map<std::string, std::string> env;
  std::optional<Result<os::TimePoint>> boot;  // unset: the real boot time
  std::string temp = "/tmp";

  void exit(int status) override { throw ExitCalled{status}; }
  std::optional<std::string> getenv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  Error setenv(const std::string& name, const std::string& value) override {
    env[name] = value;
    return Error();
  }
  Result<os::TimePoint> bootTime() override { return boot ? *boot : target().bootTime(); }
  std::string tempDir() override { return temp; }
};

}  // namespace wdl::core::testing
