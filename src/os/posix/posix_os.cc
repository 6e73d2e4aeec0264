#include "os/posix/posix_os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl::os {
namespace posix {

std::string systemMessage(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the message, not always into buf.
  std::string message = strerror_r(err, buf, sizeof buf);
  if (!message.empty()) message[0] = lowerAscii(message[0]);
  return message;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::New(printf_format::sprintf("%s %s: %s", op, path, systemMessage(err)));
}

int openTempBeside(const std::string& path, int mode, std::string* tempPath) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *tempPath = printf_format::sprintf("%s.tmp-%d-%d-%d", path, static_cast<int>(::getpid()),
                                       counter.fetch_add(1), static_cast<long>(ts.tv_nsec));
    int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

int syncParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which may overwrite it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

namespace {

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override { (void)close(); }  // a caller that cares closes it first

  Error write(std::string_view data) override {
    if (fd_ < 0) return pathError("write", path_, EBADF);
    int err = writeAll(fd_, data);
    return err ? pathError("write", path_, err) : Error();
  }
  Error sync() override {
    if (fd_ < 0) return pathError("sync", path_, EBADF);
    return ::fsync(fd_) == 0 ? Error() : pathError("sync", path_, errno);
  }
  Error close() override {
    if (fd_ < 0) return Error();
    int rc = ::close(fd_);
    // Cleared even if close failed: Linux has released the number by then, and closing it again
    // could hit a file opened since.
    fd_ = -1;
    return rc == 0 ? Error() : pathError("close", path_, errno);
  }

 private:
  const std::string path_;
  int fd_;
};

class PosixAtomicFile : public AtomicFile {
 public:
  PosixAtomicFile(std::string path, std::string tempPath, int fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}
  ~PosixAtomicFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  Error write(std::string_view data) override {
    if (fd_ < 0) return pathError("write", tempPath_, EBADF);
    int err = writeAll(fd_, data);
    return err ? pathError("write", tempPath_, err) : Error();
  }

  Error commit() override {
    if (fd_ < 0) return pathError("commit", path_, EBADF);
    if (::fsync(fd_) != 0) return pathError("sync", tempPath_, errno);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return pathError("close", tempPath_, errno);
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
      return Error::New(
          printf_format::sprintf("rename %s %s: %s", tempPath_, path_, systemMessage(errno)));
    }
    committed_ = true;
    // The new content is in place: a failed directory flush only makes the rename less certain
    // to survive a power cut, which is no reason to report the save as failed.
    (void)syncParentDir(path_);  // the content is in place: see above
    return Error();
  }

 private:
  const std::string path_;
  const std::string tempPath_;
  int fd_;
  bool committed_ = false;
};

}  // namespace

Result<TimePoint> PosixOs::bootTime() {
  // Both clocks are read back to back; the uptime clock counts suspended time too, so the
  // difference is the wall-clock moment of the boot.
  timespec now{}, up{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &up) != 0) {
    return Error::New("clock_gettime: " + systemMessage(errno));
  }
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // With a wall clock of 1000.5 s and an uptime of 400.2 s the boot was at 600.3 s.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns(now) - ns(up)));
}

Result<std::string> PosixOs::currentUser() {
  uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (err != 0)
    return Error::New(
        printf_format::sprintf("user: lookup userid %d: %s", uid, systemMessage(err)));
  if (found == nullptr) return Error::New(printf_format::sprintf("user: unknown userid %d", uid));
  return std::string(found->pw_name);
}

Result<std::string> PosixOs::hostname() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even when cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Error::New("hostname: " + systemMessage(errno));
  return std::string(buf);
}

Result<std::string> PosixOs::executablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminator, so the length has to come from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

int PosixOs::pid() { return static_cast<int>(::getpid()); }

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so anything
// buffered must be written first.
void PosixOs::exit(int status) { ::_exit(status); }

std::optional<std::string> PosixOs::getenv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // An unset variable gives nullopt, one set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Error PosixOs::setenv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Error::New(printf_format::sprintf("setenv %s: %s", name, systemMessage(errno)));
  }
  return Error();
}

// A missing file is a success holding no value, while an empty file gives an empty string. Any
// other failure to open or read is an error, so a caller can't mistake an unreadable file for an
// absent one.
Result<std::optional<std::string>> PosixOs::readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return pathError("open", path, errno);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Result<std::unique_ptr<WritableFile>> PosixOs::createFile(const std::string& path, int mode) {
  // An existing file is emptied and keeps its mode; mode, less the umask, applies only to a new
  // one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd));
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit for a path

// The file that `path` names once its symbolic links are followed (the last link's target when
// that does not exist yet). A save replaces this file, so the links stay links.
std::string followLinks(const std::string& path) {
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    // readlink fails on anything that isn't a link, which is the normal way out. A full buffer may
    // hold a cut-off target, so that link is not followed.
    if (n < 0 || n == static_cast<ssize_t>(sizeof target)) return current;
    std::string next(target, static_cast<size_t>(n));
    size_t slash = current.rfind('/');
    // A relative target counts from the link's own directory: "/etc/a" pointing to "b/c" becomes
    // "/etc/b/c".
    if (next.front() != '/' && slash != std::string::npos) {
      next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
  return current;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

Result<std::unique_ptr<AtomicFile>> PosixOs::createAtomicFile(const std::string& path, int mode) {
  std::string finalPath = followLinks(path);
  std::string tempPath;
  int fd = openTempBeside(finalPath, mode, &tempPath);
  if (fd < 0) return pathError("open", tempPath, -fd);
  // A file that exists keeps its mode and owner: an operator may have tightened them.
  struct stat old {};
  if (::stat(finalPath.c_str(), &old) == 0) {
    (void)::fchmod(fd, old.st_mode & 07777);     // best effort: the new file keeps its own mode
    (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may: others keep their own owner
  }
  return std::unique_ptr<AtomicFile>(std::make_unique<PosixAtomicFile>(finalPath, tempPath, fd));
}

Error PosixOs::removeAtomicFileLeftovers(const std::string& path) {
  // Resolved as in createAtomicFile, so the search runs where the temporary files were made: for
  // "/a/conf" it looks in "/a" for names starting with "conf.tmp-". The prefix is the only test,
  // so this must not run while a save of the same path is under way.
  std::string finalPath = followLinks(path);
  std::string dir = directoryOf(finalPath);
  std::string prefix = finalPath.substr(finalPath.rfind('/') + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? Error() : pathError("open", dir, errno);
  // Names are gathered first, so the directory isn't changed while readdir walks it.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(d)) {
    if (std::string_view(entry->d_name).rfind(prefix, 0) == 0) stale.push_back(entry->d_name);
  }
  ::closedir(d);
  Error first;
  for (const std::string& name : stale) {
    std::string leftover = dir + "/" + name;
    // One failure doesn't stop the others from being removed; the first error is the one returned.
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT && !first) {
      first = pathError("remove", leftover, errno);
    }
  }
  return first;
}

Error PosixOs::removeFile(const std::string& path) {
  // remove also deletes an empty directory, and a path that is already gone counts as success.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return Error();
}

// Creates missing parents first by calling itself on the path up to the last component: "/a/b/c"
// leads to "/a/b", then "/a", until a directory exists. Parents get the same mode.
Error PosixOs::mkdirAll(const std::string& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : pathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped, so the parent of "/a/b/" is "/a" and not "/a/b".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return Error();  // "/" or empty
  size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another creator may have won the race; a directory is what we wanted.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, err);
  }
  return Error();
}

Result<std::string> PosixOs::makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string dir = parent.empty() ? tempDir() : parent;
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, terminated copy; the
  // directory is created with mode 0700.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return pathError("mkdir", pattern, errno);
  return std::string(buf.data());
}

std::string PosixOs::tempDir() {
  std::optional<std::string> tmp = getenv("TMPDIR");
  return tmp && !tmp->empty() ? *tmp : "/tmp";
}

}  // namespace posix

Os& defaultOs() {
  static posix::PosixOs* os = new posix::PosixOs();  // never destroyed: used until _exit
  return *os;
}

}  // namespace wdl::os
