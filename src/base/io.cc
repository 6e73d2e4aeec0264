#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/libc.h"
#include "base/mutex.h"
#include "base/printf_format.h"

namespace wdl {

// Reads in pieces that grow with what has arrived (4 KiB, then as much again as is held, up to
// 32 KiB), so a short body never takes a large buffer. A short result is trimmed to its size, as
// callers keep some (an identifier, a message) for a long time; a long one is left as it is,
// sparing the copy.
LimitedRead ReadLimited(Reader& reader, size_t limit) {
  LimitedRead out;
  constexpr size_t kFirstPiece = 4 * 1024;
  constexpr size_t kLargestPiece = 32 * 1024;
  while (out.bytes.size() < limit) {
    size_t old = out.bytes.size();
    size_t want = std::min({std::max(kFirstPiece, old), kLargestPiece, limit - old});
    out.bytes.resize(old + want);
    Result<size_t> n = reader.read(out.bytes.data() + old, want);
    if (!n.ok()) {
      out.bytes.resize(old);
      out.error = n.error();
      break;
    }
    out.bytes.resize(old + std::min(*n, want));
    if (*n == 0) break;
  }
  if (out.bytes.size() < kLargestPiece) out.bytes.shrink_to_fit();
  return out;
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

class CarriageReturnAdder : public WriteCloser {
 public:
  explicit CarriageReturnAdder(std::shared_ptr<WriteCloser> inner) : inner_(std::move(inner)) {}

  Error write(std::string_view data) override {
    std::string out;
    out.reserve(data.size() + 16);
    for (char c : data) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return inner_->write(out);
  }
  Error close() override { return inner_->close(); }

 private:
  const std::shared_ptr<WriteCloser> inner_;
};

// A descriptor as a writer. Writes are serialised so that each write() call lands whole.
class FdWriter : public WriteCloser {
 public:
  FdWriter(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdWriter() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  Error write(std::string_view data) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fd_ < 0) return Error::New(printf_format::sprintf("write %s: file already closed", name_));
    if (int e = writeAll(fd_, data)) {
      return Error::New(printf_format::sprintf("write %s: %s", name_, errnoText(e)));
    }
    return Error();
  }

  Error close() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!owned_) return Error();
    if (fd_ < 0) return Error::New(printf_format::sprintf("close %s: file already closed", name_));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::New(printf_format::sprintf("close %s: %s", name_, errnoText(errno)));
    return Error();
  }

 private:
  Mutex mu_;  // serialises the writes
  int fd_ GUARDED_BY(mu_);
  const bool owned_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<WriteCloser> carriageReturnAdder(std::shared_ptr<WriteCloser> inner) {
  return std::make_shared<CarriageReturnAdder>(std::move(inner));
}

std::shared_ptr<WriteCloser> stdoutWriter() {
  static const std::shared_ptr<WriteCloser> w =
      std::make_shared<FdWriter>(binaryFd(STDOUT_FILENO), false, "/dev/stdout");
  return w;
}

std::shared_ptr<WriteCloser> stderrWriter() {
  static const std::shared_ptr<WriteCloser> w =
      std::make_shared<FdWriter>(binaryFd(STDERR_FILENO), false, "/dev/stderr");
  return w;
}

Result<std::shared_ptr<WriteCloser>> openAppendFile(const std::string& path, int mode) {
  int fd = openAppendFd(path, mode);
  if (fd < 0) return Error::New(printf_format::sprintf("open %s: %s", path, errnoText(-fd)));
  return std::shared_ptr<WriteCloser>(std::make_shared<FdWriter>(fd, true, path));
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write only the rest is sent again: if 4 of 10 bytes went out, the next call
    // offers 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

}  // namespace wdl
