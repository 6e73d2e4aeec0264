// How the engine client's requests reach the engine: libcurl over the engine's Unix socket or TCP,
// or HTTP/1.1 over a Windows named pipe ("\\.\pipe\docker_engine"), one connection per request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace wdl::docker {

struct TransportLimits {
  // For each request, from connecting to the end of its body; zero: none.
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds connectTimeout{30000};
  // When set, every request in progress fails with "request aborted" within 100 ms.
  std::shared_ptr<std::atomic<bool>> abort;
};

class EngineTransport {
 public:
  virtual ~EngineTransport() = default;
  // As net::HttpClient::send: once the answer's headers are in, with its body to read; a transport
  // failure is `Get "<url>": <reason>`, an Error::timedOut() one past the deadline.
  virtual Result<net::ResponsePtr> send(const net::HttpRequest& request) = 0;
};

// Requests over the pipe at `path` ("\\.\pipe\<name>"), whatever host their URL names. A missing
// pipe fails with `Get "<url>": open <path>: no such pipe (is the Docker engine running?)`.
std::unique_ptr<EngineTransport> newPipeTransport(std::string path, TransportLimits limits);

}  // namespace wdl::docker
