// File times on Linux. The creation ("birth") time comes from statx; it cannot be set directly,
// so a new creation time is given by replacing the file with a fresh copy of itself.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/printf_format.h"
#include "os/posix/posix_os.h"

namespace wdl::os::posix {
namespace {

TimePoint toTimePoint(const statx_timestamp& t) {
  auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

// Copies everything readable from `in` to `out`; returns errno or 0.
int copyContent(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

}  // namespace

Result<FileTimes> PosixOs::timestamps(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_ATIME | STATX_MTIME, &stx) != 0) {
    return pathError("statx", path, errno);
  }
  if ((stx.stx_mask & STATX_BTIME) == 0) {
    return Error::New(printf_format::sprintf("Could not read Win32FileAttributeData for %s", path));
  }
  return FileTimes{toTimePoint(stx.stx_btime), toTimePoint(stx.stx_atime),
                   toTimePoint(stx.stx_mtime)};
}

Error PosixOs::osUpdateCreateTime(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return pathError("stat", path, err);
  }
  std::string tempPath;
  int out = openTempBeside(path, 0600, &tempPath);
  if (out < 0) {
    ::close(in);
    return pathError("open", tempPath, -out);
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tempPath.c_str());
    return pathError(op, path, err);
  };
  if (int err = copyContent(in, out)) return fail("copy", err);
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail("chmod", errno);
  // The copy's write time is now; put back the original access and write times, last of all.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return fail("utimens", errno);
  if (::fsync(out) != 0) return fail("sync", errno);
  int rc = ::close(out);
  out = -1;
  if (rc != 0) return fail("close", errno);
  ::close(in);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return Error::New(
        printf_format::sprintf("rename %s %s: %s", tempPath, path, systemMessage(err)));
  }
  int err = syncParentDir(path);
  return err ? pathError("sync directory of", path, err) : Error();
}

}  // namespace wdl::os::posix
