// Fakes shared by the core tests: a platform layer with its own environment and a catchable exit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/os.h"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>

#include "os/windows/windows_os.h"
#endif

namespace wdl::core::testing {

// What each system says: a test's table gives both, and the build's own is checked.
struct PerOs {
  std::string posix, windows;
#ifdef _WIN32
  const std::string& here() const { return windows; }
#else
  const std::string& here() const { return posix; }
#endif
};

// The Windows system's message for an error code (its own wording, which Wine's differs from).
enum WindowsError : unsigned long { kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5 };
inline std::string windowsText([[maybe_unused]] WindowsError code) {
#ifdef _WIN32
  return os::windows::systemMessage(code);
#else
  return "";
#endif
}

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

#ifdef _WIN32
// Whom the access list of a file or directory lets in: the trustee of each allowing entry, as SDDL
// writes it ("SY", "BA", a SID), the file's owner as "OW"; empty when the list is unreadable.
inline std::vector<std::string> allowedTrustees(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetNamedSecurityInfoW(os::windows::widen(path).c_str(), SE_FILE_OBJECT, parts, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  LPWSTR text = nullptr;
  std::string sddl;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                             &text, nullptr)) {
    sddl = os::windows::narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  // "O:<owner>D:<flags>(A;<inheritance>;<rights>;;;<trustee>)..."
  const std::string owner = sddl.substr(2, sddl.find("D:") - 2);
  std::vector<std::string> trustees;
  for (size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1)) {
    const std::string entry = sddl.substr(open + 1, sddl.find(')', open) - open - 1);
    if (!entry.starts_with("A;")) continue;
    std::string trustee = entry.substr(entry.rfind(';') + 1);
    trustees.push_back(trustee == owner ? "OW" : trustee);
  }
  return trustees;
}
#endif

}  // namespace wdl::core::testing
