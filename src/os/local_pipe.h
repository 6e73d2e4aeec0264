// A client's end of a local named pipe (Windows: "\\.\pipe\<name>"), the Docker engine's
// endpoint there. Every wait has a bound it cannot miss: reads, writes and the connect wait on
// their own I/O with the time left until the connection's deadline, and look at the abort flag at
// least every 100 ms. POSIX has no such pipes: connecting fails there.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl::os {

#ifdef _WIN32
inline constexpr bool kHasNamedPipes = true;
#else
inline constexpr bool kHasNamedPipes = false;
#endif

struct PipeLimits {
  // Everything on the connection, connecting included, must be over by then; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Connecting alone, while every instance of the pipe is busy.
  std::chrono::milliseconds connectTimeout{30000};
  // When set, the wait in progress fails with "request aborted" within 100 ms.
  std::shared_ptr<std::atomic<bool>> abort;
};

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Some bytes, 0 once the server closed its end. Fails with an Error::timedOut() one past the
  // deadline.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Error writeAll(std::string_view data) = 0;
};

// The fixed error of connectPipe for a pipe that does not exist (its server is not running).
const Error& noSuchPipe();

// Opens `path`, "\\.\pipe\<name>", for reading and writing. The server may identify the agent but
// never act as it. Fails with noSuchPipe() itself when there is no such pipe, else with "open
// <path>: <reason>" ("permission denied" for a pipe the agent may not open).
Result<std::unique_ptr<PipeConnection>> connectPipe(const std::string& path,
                                                    const PipeLimits& limits);

}  // namespace wdl::os
