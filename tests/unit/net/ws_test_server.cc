#include "unit/net/ws_test_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <thread>

namespace wdl::testing {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

TestRequest testRequest(const http::request<http::string_body>& r) {
  TestRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& f : r) out.headers.emplace_back(f.name_string(), f.value());
  out.body = r.body();
  return out;
}

}  // namespace

bool WSTestSession::waitReceived(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  wanted_ = n;
  bool ok = cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  wanted_ = 0;
  return ok;
}

std::vector<WSTestSession::Received> WSTestSession::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t WSTestSession::receivedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_.size();
}

void WSTestSession::clearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

bool WSTestSession::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool WSTestSession::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void WSTestSession::onMessage(bool text, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (record_) {
    received_.push_back({text, std::move(data)});
  } else {
    received_.push_back({text, {}});
  }
  // Only a waiter's goal is worth a wake-up: a benchmark waits for thousands of messages.
  if (received_.size() >= wanted_) cv_.notify_all();
}

void WSTestSession::onClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

class WSTestServer::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)), acceptor_(ioc_), tls_(asio::ssl::context::tls_server) {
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

  ~Impl() {
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sessions_) s->closeNow();
    });
    thread_.join();
  }

  struct SessionBase : WSTestSession {
    virtual void closeNow() = 0;
  };

  template <class Stream>
  class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
   public:
    template <class... Args>
    Session(Impl* server, Args&&... args) : server_(server), ws_(std::forward<Args>(args)...) {}

    void run() {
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
      asio::post(ws_.get_executor(),
                 [self = this->shared_from_this(), data = std::move(data), text]() mutable {
                   self->queue_.push_back({text, std::move(data)});
                   if (self->queue_.size() == 1) self->writeNext();
                 });
    }

    void drop() override {
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
    }

    void closeNow() override {
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    }

   private:
    void readRequest() {
      http::async_read(ws_.next_layer(), buffer_, request_,
                       [self = this->shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->finished();
                         self->onRequest();
                       });
    }

    void onRequest() {
      server_->recordHandshake(testRequest(request_));
      const Options& options = server_->options_;
      if (options.refuseStatus != 0) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(options.refuseStatus), request_.version());
        res->body() = options.refuseBody;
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
      ws_.async_read(message_, [self = this->shared_from_this()](error_code ec, size_t) {
        if (ec) return self->finished();
        self->onMessage(self->ws_.got_text(), beast::buffers_to_string(self->message_.data()));
        self->message_.clear();
        self->read();
      });
    }

    void writeNext() {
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

    Impl* server_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    beast::flat_buffer message_;
    http::request<http::string_body> request_;
    std::deque<Received> queue_;
  };

  void accept() {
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

  void recordHandshake(TestRequest r) {
    std::lock_guard<std::mutex> lock(mu_);
    handshakes_.push_back(std::move(r));
    cv_.notify_all();
  }
  void publish(std::shared_ptr<WSTestSession> s) {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.push_back(std::move(s));
    cv_.notify_all();
  }

  const Options options_;
  TestCertificate cert_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::ssl::context tls_;
  int port_ = 0;
  std::vector<std::shared_ptr<SessionBase>> sessions_;  // on the io thread only
  std::thread thread_;

  std::mutex mu_;  // guards accepted_ and handshakes_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WSTestSession>> accepted_;  // for the tests, once accepted
  std::vector<TestRequest> handshakes_;
};

WSTestServer::WSTestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WSTestServer::~WSTestServer() = default;

int WSTestServer::port() const { return impl_->port_; }

const TestCertificate& WSTestServer::certificate() const { return impl_->cert_; }

std::shared_ptr<WSTestSession> WSTestServer::waitSession(size_t n,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  if (!impl_->cv_.wait_for(lock, timeout, [&] { return impl_->accepted_.size() >= n; })) {
    return nullptr;
  }
  return impl_->accepted_[n - 1];
}

size_t WSTestServer::sessionCount() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->accepted_.size();
}

std::vector<TestRequest> WSTestServer::handshakes() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->handshakes_;
}

bool WSTestServer::waitHandshakes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->handshakes_.size() >= n; });
}

}  // namespace wdl::testing
