// A small WebSocket server on loopback for tests and benchmarks: plain or TLS (with a
// self-signed certificate for localhost and 127.0.0.1 written to a file the client can trust),
// records each handshake request and every message it receives, pushes messages on demand, and
// can refuse handshakes or drop connections. Everything runs on one io thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wdl::testing {

namespace ws_test_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace ws_test_detail

// A self-signed certificate (also its own CA) for localhost and 127.0.0.1.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;

  static TestCertificate generate(const std::string& altNames = "DNS:localhost,IP:127.0.0.1") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("wendrel test CA"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, altNames.c_str()}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out;
    out.certPem = toPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    out.keyPem = toPem([&](BIO* bio) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

  // Writes the certificate into a fresh file and returns its path.
  std::string writeCertFile() const {
    auto path =
        std::filesystem::temp_directory_path() /
        ("wdl-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".pem");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(certPem.data(), 1, certPem.size(), f);
    std::fclose(f);
    return path.string();
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::string toPem(const std::function<void(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  }
};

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
  bool waitReceived(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    wanted_ = n;
    bool ok = cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    wanted_ = 0;
    return ok;
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  size_t receivedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }
  // Drops what was recorded so far (long benchmark runs).
  void clearReceived() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
  }
  int pings() const { return pings_.load(); }
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Every message from the client with the given text, if recording is on.
  void setRecord(bool record) { record_ = record; }

 protected:
  void onMessage(bool text, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (record_) {
      received_.push_back({text, std::move(data)});
    } else {
      received_.push_back({text, {}});
    }
    // Only a waiter's goal is worth a wake-up: a benchmark waits for thousands of messages.
    if (received_.size() >= wanted_) cv_.notify_all();
  }
  void onClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::atomic<int> pings_{0};

 private:
  std::mutex mu_;  // guards received_ and closed_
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

  explicit WSTestServer(Options options)
      : options_(std::move(options)),
        acceptor_(ioc_),
        tls_(ws_test_detail::asio::ssl::context::tls_server) {
    using namespace ws_test_detail;
    if (options_.tls) {
      cert_ = TestCertificate::generate(options_.certNames);
      tls_.use_certificate_chain(asio::buffer(cert_.certPem));
      tls_.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Closes every connection and lets the io thread run out of work.
  ~WSTestServer() {
    ws_test_detail::asio::post(ioc_, [this] {
      ws_test_detail::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sessions_) s->closeNow();
    });
    thread_.join();
  }

  int port() const { return port_; }
  // host:port as the client should name it (localhost, matching the certificate).
  std::string hostPort() const { return "localhost:" + std::to_string(port_); }
  const TestCertificate& certificate() const { return cert_; }

  // Waits for the n-th connection (1-based) and returns it.
  std::shared_ptr<WSTestSession> waitSession(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return publicSessions_.size() >= n; })) return nullptr;
    return publicSessions_[n - 1];
  }
  size_t sessionCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return publicSessions_.size();
  }
  // Handshake requests in arrival order (including refused ones).
  std::vector<ws_test_detail::http::request<ws_test_detail::http::string_body>> handshakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
  }
  bool waitHandshakes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return handshakes_.size() >= n; });
  }

 private:
  struct SessionBase : WSTestSession {
    virtual void closeNow() = 0;
  };

  template <class Stream>
  class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
   public:
    template <class... Args>
    Session(WSTestServer* server, Args&&... args)
        : server_(server), ws_(std::forward<Args>(args)...) {}

    void run() {
      using namespace ws_test_detail;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        readRequest();
      } else {
        ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                         [self = this->shared_from_this()](error_code ec) {
                                           if (ec) return self->finished();
                                           self->readRequest();
                                         });
      }
    }

    void push(std::string data, bool text) override {
      ws_test_detail::asio::post(ws_.get_executor(), [self = this->shared_from_this(),
                                                      data = std::move(data), text]() mutable {
        self->queue_.push_back({text, std::move(data)});
        if (self->queue_.size() == 1) self->writeNext();
      });
    }

    void drop() override {
      ws_test_detail::asio::post(ws_.get_executor(),
                                 [self = this->shared_from_this()] { self->closeNow(); });
    }

    void closeNow() override {
      ws_test_detail::error_code ignored;
      ws_test_detail::beast::get_lowest_layer(ws_).close(ignored);
    }

   private:
    void readRequest() {
      using namespace ws_test_detail;
      http::async_read(ws_.next_layer(), buffer_, request_,
                       [self = this->shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->finished();
                         self->onRequest();
                       });
    }

    void onRequest() {
      using namespace ws_test_detail;
      server_->recordHandshake(request_);
      if (server_->options_.refuseStatus != 0) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(server_->options_.refuseStatus), request_.version());
        res->body() = server_->options_.refuseBody;
        res->prepare_payload();
        res->keep_alive(false);
        http::async_write(ws_.next_layer(), *res,
                          [self = this->shared_from_this(), res](error_code, size_t) {
                            self->closeNow();
                            self->finished();
                          });
        return;
      }
      ws_.read_message_max(0);
      ws_.write_buffer_bytes(1 << 20);
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_;
      });
      ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->finished();
        self->server_->publish(self);
        self->read();
      });
    }

    void read() {
      using namespace ws_test_detail;
      ws_.async_read(message_, [self = this->shared_from_this()](error_code ec, size_t) {
        if (ec) return self->finished();
        self->onMessage(self->ws_.got_text(), beast::buffers_to_string(self->message_.data()));
        self->message_.clear();
        self->read();
      });
    }

    void writeNext() {
      using namespace ws_test_detail;
      ws_.text(queue_.front().text);
      ws_.async_write(asio::buffer(queue_.front().data),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        self->queue_.pop_front();
                        if (ec) {
                          self->queue_.clear();
                          return;
                        }
                        if (!self->queue_.empty()) self->writeNext();
                      });
    }

    void finished() { onClosed(); }

    WSTestServer* server_;
    ws_test_detail::websocket::stream<Stream> ws_;
    ws_test_detail::beast::flat_buffer buffer_;
    ws_test_detail::beast::flat_buffer message_;
    ws_test_detail::http::request<ws_test_detail::http::string_body> request_;
    std::deque<Received> queue_;
  };

  void accept() {
    using namespace ws_test_detail;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true), ec);
      if (options_.tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<tcp::socket>>>(this, std::move(socket),
                                                                           tls_);
        sessions_.push_back(s);
        s->run();
      } else {
        auto s = std::make_shared<Session<tcp::socket>>(this, std::move(socket));
        sessions_.push_back(s);
        s->run();
      }
      accept();
    });
  }

  void recordHandshake(const ws_test_detail::http::request<ws_test_detail::http::string_body>& r) {
    std::lock_guard<std::mutex> lock(mu_);
    handshakes_.push_back(r);
    cv_.notify_all();
  }
  void publish(std::shared_ptr<WSTestSession> s) {
    std::lock_guard<std::mutex> lock(mu_);
    publicSessions_.push_back(std::move(s));
    cv_.notify_all();
  }

  Options options_;
  TestCertificate cert_;
  ws_test_detail::asio::io_context ioc_;
  ws_test_detail::tcp::acceptor acceptor_;
  ws_test_detail::asio::ssl::context tls_;
  int port_ = 0;
  std::vector<std::shared_ptr<SessionBase>> sessions_;  // on the io thread only
  std::thread thread_;

  std::mutex mu_;  // guards publicSessions_ and handshakes_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WSTestSession>> publicSessions_;
  std::vector<ws_test_detail::http::request<ws_test_detail::http::string_body>> handshakes_;
};

}  // namespace wdl::testing
