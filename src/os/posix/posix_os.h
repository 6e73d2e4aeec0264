// The POSIX platform layer (Linux): declarations shared by the files of this folder.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"

namespace wdl::os::posix {

class PosixOs : public Os {
 public:
  Result<TimePoint> bootTime() override;
  Result<std::string> currentUser() override;
  Result<std::string> hostname() override;
  Result<std::string> executablePath() override;
  int pid() override;
  void exit(int status) override;
  std::optional<std::string> getenv(const std::string& name) override;
  Error setenv(const std::string& name, const std::string& value) override;
  Result<FileTimes> timestamps(const std::string& path) override;
  Error osUpdateCreateTime(const std::string& path) override;
  Result<std::optional<std::string>> readFileIfExists(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, int mode) override;
  Result<std::unique_ptr<AtomicFile>> createAtomicFile(const std::string& path, int mode) override;
  Error removeAtomicFileLeftovers(const std::string& path) override;
  Error removeFile(const std::string& path) override;
  Error mkdirAll(const std::string& path, int mode) override;
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override;
  std::string tempDir() override;
};

// The system's message for errno `err`, starting in lower case ("no such file or directory").
std::string systemMessage(int err);
// "<op> <path>: <system message>".
Error pathError(std::string_view op, const std::string& path, int err);

// Opens a new file beside `path` with O_EXCL and a unique name; returns the fd or -errno, and
// stores the name in *tempPath.
int openTempBeside(const std::string& path, int mode, std::string* tempPath);
// fsync of the directory holding `path`, so a rename into it survives a crash; returns errno or 0.
int syncParentDir(const std::string& path);

}  // namespace wdl::os::posix
