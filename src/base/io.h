// Byte streams: the Writer/Reader seams used by the logger, audit entries and HTTP bodies.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns the error that stopped it.
  virtual Error write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Error close() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 bytes and no error means end of stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads what the reader delivers, at most `limit` bytes; bytes beyond the limit stay unread and
// are no error. `error` is the read error that ended reading early, if any.
struct LimitedRead {
  std::string bytes;
  Error error;
};
LimitedRead ReadLimited(Reader& reader, size_t limit);

// A Reader over a string held by value.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Wraps a closable writer: each line feed becomes carriage return + line feed; close() closes the
// wrapped writer.
std::shared_ptr<WriteCloser> carriageReturnAdder(std::shared_ptr<WriteCloser> inner);

// Standard output and standard error as writers (close() is a no-op). Thread-safe: each write is
// one write(2) loop under a lock.
std::shared_ptr<WriteCloser> stdoutWriter();
std::shared_ptr<WriteCloser> stderrWriter();

// Writes all of data to the descriptor, retrying short writes and interruptions. Returns 0 or
// the errno of the failed write.
int writeAll(int fd, std::string_view data);

// A file opened for appending (created with `mode` if missing). Thread-safe.
Result<std::shared_ptr<WriteCloser>> openAppendFile(const std::string& path, int mode);

// The whole content of the file at `path`; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace wdl
