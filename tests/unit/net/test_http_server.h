// A small HTTP/1.1 peer for tests and benchmarks: plain or TLS (with a certificate made at start
// and written to a PEM file the client can trust), on 127.0.0.1 with a free port. Every request is
// recorded; a handler chooses each reply, which is written byte for byte as described (so tests
// control reason phrases, Date headers and broken replies). One server thread; handlers run on it.
#pragma once

#include <strings.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wdl::testing {

struct TestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

struct TestReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> raw;      // the whole reply as is, in place of the fields above
  std::chrono::milliseconds delay{0};  // before replying (blocks the server thread)
  bool hang = false;                   // never reply; the connection stays open
  bool close = false;                  // close the connection after the reply
};

inline TestReply textReply(int status, std::string reason, std::string body,
                           std::string contentType = "text/plain") {
  TestReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// `text` as a gzip stream.
std::string gzipBytes(const std::string& text);

// Serves on its own thread from construction to destruction. Thread-safe.
class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit TestHttpServer(Handler handler, bool tls = false);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::string hostPort() const;
  std::string url(const std::string& path = "/") const;
  // The PEM file of the TLS certificate (its own CA); empty for a plain server.
  const std::string& caFile() const;
  int connections() const;
  std::vector<TestRequest> requests() const;
  void setHandler(Handler h);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wdl::testing
