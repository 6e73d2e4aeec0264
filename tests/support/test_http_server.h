// A small HTTP/1.1 peer for tests and benchmarks: plain or TLS (with a certificate made at start
// and written to a PEM file the client can trust), on 127.0.0.1 with a free port. Every request is
// recorded; a handler chooses each reply, which is written byte for byte as described (so tests
// control reason phrases, Date headers and broken replies). One server thread; handlers run on it.
// The server lives in test_http_server.cc, so the tests that use it do not compile the HTTP
// library.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_request.h"

namespace wdl::testing {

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

// `text` compressed in the gzip format.
std::string gzipBytes(const std::string& text);

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit TestHttpServer(Handler handler, bool tls = false);
  ~TestHttpServer();

  std::string hostPort() const;
  std::string url(const std::string& path = "/") const;
  // The PEM file of the certificate (TLS only); removed with the server.
  const std::string& caFile() const;
  int connections() const;

  std::vector<TestRequest> requests() const;
  void setHandler(Handler h);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wdl::testing
