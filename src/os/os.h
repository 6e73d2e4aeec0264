// The platform layer: everything the agent asks of the operating system for its start-up and its
// state file goes through an Os. defaultOs() is the real one of this machine; tests wrap it
// (OsWrapper) to replace single calls, such as the boot time or the exit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace wdl::os {

using TimePoint = std::chrono::system_clock::time_point;

// The three times of a file, as the file system records them.
struct FileTimes {
  TimePoint creationTime;
  TimePoint accessTime;
  TimePoint modifiedTime;
};

// A file being written. write() writes all bytes or fails; sync() flushes them to the device.
// Not thread-safe: one writer at a time. The destructor closes the file if close() was not called.
class WritableFile : public WriteCloser {
 public:
  virtual Error sync() = 0;
};

// A file written in full beside its final path and put in place by commit() in one rename, so a
// reader sees either the old content or the new, never a part. Dropping it without commit() removes
// the temporary file and leaves the old one untouched. Not thread-safe.
class AtomicFile {
 public:
  virtual ~AtomicFile() = default;
  virtual Error write(std::string_view data) = 0;
  // Flushes the data to the device, renames it over the final path and flushes the directory.
  // Succeeds once the rename is done (a failed flush of the directory is not reported).
  virtual Error commit() = 0;
};

// Error texts read like "open /var/lib/x: permission denied" (operation, path, system message).
// Thread-safe, except setenv(), which only start-up may call while no other thread reads the
// environment.
class Os {
 public:
  virtual ~Os() = default;

  // --- Machine and process ---

  // The moment the system started, from a 64-bit uptime count (no wrap after 49.7 days).
  virtual Result<TimePoint> bootTime() = 0;
  // The user name the process runs as.
  virtual Result<std::string> currentUser() = 0;
  virtual Result<std::string> hostname() = 0;
  // Absolute path of the running executable.
  virtual Result<std::string> executablePath() = 0;
  virtual int pid() = 0;
  // Ends the process at once with the status (no static destructors run). Never returns; a
  // replacement in a test throws instead.
  virtual void exit(int status) = 0;

  // --- Environment ---

  // nullopt when the variable is not set (an empty value is a value).
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  virtual Error setenv(const std::string& name, const std::string& value) = 0;

  // --- File times ---

  // Creation, last-access and last-write time. Fails with "Could not read Win32FileAttributeData
  // for <path>" when the file system keeps no creation time for the file.
  virtual Result<FileTimes> timestamps(const std::string& path) = 0;
  // Makes the file's creation time now and keeps its content, mode, access and write times. The
  // file is replaced by a copy (new inode): hard links to the old one keep the old file.
  virtual Error osUpdateCreateTime(const std::string& path) = 0;

  // --- Files and directories ---

  // The whole content, or nullopt when the file does not exist.
  virtual Result<std::optional<std::string>> readFileIfExists(const std::string& path) = 0;
  // Creates or truncates the file for reading and writing; `mode` (less the umask) applies to a
  // new file.
  virtual Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, int mode) = 0;
  // A new file for `path` to be committed atomically. A new final file gets `mode` less the umask;
  // an existing one keeps its mode and owner. When `path` is a symbolic link, the file it leads
  // to is replaced and the link stays.
  virtual Result<std::unique_ptr<AtomicFile>> createAtomicFile(const std::string& path,
                                                               int mode) = 0;
  // Removes the temporary files of atomic saves of `path` that a process ended before their
  // commit. Only while no save of `path` is in progress.
  virtual Error removeAtomicFileLeftovers(const std::string& path) = 0;
  // Removes a file or an empty directory; a missing one is no error.
  virtual Error removeFile(const std::string& path) = 0;
  // Creates the directory and its missing parents with `mode` (less the umask); an existing
  // directory is no error.
  virtual Error mkdirAll(const std::string& path, int mode) = 0;
  // Creates a new directory, named `prefix` and a random suffix, in `parent` (the system's
  // temporary directory when empty), and returns its path.
  virtual Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) = 0;
  // The system's temporary directory: TMPDIR, else /tmp.
  virtual std::string tempDir() = 0;
};

// The real platform layer of this machine. Lives as long as the process.
Os& defaultOs();

// Forwards every call to another Os; tests derive from it to replace a few calls.
class OsWrapper : public Os {
 public:
  explicit OsWrapper(Os& target) : target_(target) {}

  Result<TimePoint> bootTime() override { return target_.bootTime(); }
  Result<std::string> currentUser() override { return target_.currentUser(); }
  Result<std::string> hostname() override { return target_.hostname(); }
  Result<std::string> executablePath() override { return target_.executablePath(); }
  int pid() override { return target_.pid(); }
  void exit(int status) override { target_.exit(status); }
  std::optional<std::string> getenv(const std::string& name) override {
    return target_.getenv(name);
  }
  Error setenv(const std::string& name, const std::string& value) override {
    return target_.setenv(name, value);
  }
  Result<FileTimes> timestamps(const std::string& path) override {
    return target_.timestamps(path);
  }
  Error osUpdateCreateTime(const std::string& path) override {
    return target_.osUpdateCreateTime(path);
  }
  Result<std::optional<std::string>> readFileIfExists(const std::string& path) override {
    return target_.readFileIfExists(path);
  }
  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, int mode) override {
    return target_.createFile(path, mode);
  }
  Result<std::unique_ptr<AtomicFile>> createAtomicFile(const std::string& path, int mode) override {
    return target_.createAtomicFile(path, mode);
  }
  Error removeAtomicFileLeftovers(const std::string& path) override {
    return target_.removeAtomicFileLeftovers(path);
  }
  Error removeFile(const std::string& path) override { return target_.removeFile(path); }
  Error mkdirAll(const std::string& path, int mode) override {
    return target_.mkdirAll(path, mode);
  }
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override {
    return target_.makeTempDir(parent, prefix);
  }
  std::string tempDir() override { return target_.tempDir(); }

 protected:
  Os& target() { return target_; }

 private:
  Os& target_;
};

}  // namespace wdl::os
