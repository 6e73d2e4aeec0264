// A small WebSocket server on loopback for tests and benchmarks: plain or TLS (with a
// self-signed certificate for localhost and 127.0.0.1 that the client can trust), records each
// handshake request and every message it receives, pushes messages on demand, and can refuse
// handshakes or drop connections. Everything runs on one io thread, in ws_test_server.cc, so
// that the tests that use it do not compile the WebSocket library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"  // kTestPatience
#include "unit/net/test_certificate.h"
#include "unit/net/test_http_server.h"  // TestRequest

namespace wdl::testing {

// What one connection to the server saw.
class WSTestSession {
 public:
  virtual ~WSTestSession() = default;

  struct Received {
    bool text;
    std::string data;
  };

  // Queues a message for the client.
  virtual void push(std::string data, bool text = true) = 0;
  // Closes the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;

  // Waits until at least n messages have arrived; false after `timeout`.
  bool waitReceived(size_t n, std::chrono::milliseconds timeout = kTestPatience);
  std::vector<Received> received();
  size_t receivedCount();
  // Drops what was recorded so far (long benchmark runs).
  void clearReceived();
  int pings() const { return pings_.load(); }
  bool waitClosed(std::chrono::milliseconds timeout = kTestPatience);
  bool closed();

  // Whether the messages' contents are kept (they are always counted).
  void setRecord(bool record) { record_ = record; }

 protected:
  void onMessage(bool text, std::string data);
  void onClosed();
  std::atomic<int> pings_{0};

 private:
  std::mutex mu_;  // guards received_, wanted_ and closed_
  std::condition_variable cv_;
  std::vector<Received> received_;
  size_t wanted_ = 0;  // what waitReceived waits for; 0 when nobody waits
  bool closed_ = false;
  std::atomic<bool> record_{true};
};

class WSTestServer {
 public:
  struct Options {
    bool tls = false;
    // When non-zero, every handshake is answered with this status and body instead.
    int refuseStatus = 0;
    std::string refuseBody{};
    // The subjectAltName of the generated certificate.
    std::string certNames = "DNS:localhost,IP:127.0.0.1";
  };

  explicit WSTestServer(Options options);
  // Closes every connection and lets the io thread run out of work.
  ~WSTestServer();

  int port() const;
  // host:port as the client should name it (localhost, matching the certificate).
  std::string hostPort() const { return "localhost:" + std::to_string(port()); }
  const TestCertificate& certificate() const;

  // Waits for the n-th connection (1-based) and returns it; null after `timeout`.
  std::shared_ptr<WSTestSession> waitSession(size_t n,
                                             std::chrono::milliseconds timeout = kTestPatience);
  size_t sessionCount();
  // Handshake requests in arrival order (including refused ones).
  std::vector<TestRequest> handshakes();
  bool waitHandshakes(size_t n, std::chrono::milliseconds timeout = kTestPatience);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wdl::testing
