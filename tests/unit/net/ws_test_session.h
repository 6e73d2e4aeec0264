// The connections of WSTestServer: one class for both stream types, compiled once for each in a
// file of its own (ws_test_session_plain.cc, ws_test_session_tls.cc), since the WebSocket stream
// is the heaviest code of the test peers to compile.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "unit/net/ws_test_server.h"

namespace wdl::testing {

struct WSTestSessionBase : WSTestSession {
  virtual void run() = 0;
  virtual void closeNow() = 0;
};

class WSTestServer::Impl {
 public:
  explicit Impl(Options options);
  ~Impl();

  void recordHandshake(TestRequest r);
  void publish(std::shared_ptr<WSTestSession> s);

  const Options options_;
  TestCertificate cert_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  int port_ = 0;
  std::vector<std::shared_ptr<WSTestSessionBase>> sessions_;  // on the io thread only
  std::thread thread_;

  std::mutex mu_;  // guards accepted_ and handshakes_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WSTestSession>> accepted_;  // for the tests, once accepted
  std::vector<TestRequest> handshakes_;

 private:
  void accept();
};

std::shared_ptr<WSTestSessionBase> newPlainSession(WSTestServer::Impl* server,
                                                   boost::asio::ip::tcp::socket socket);
std::shared_ptr<WSTestSessionBase> newTlsSession(WSTestServer::Impl* server,
                                                 boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ssl::context& tls);

TestRequest testRequest(const boost::beast::http::request<boost::beast::http::string_body>& r);

template <class Stream>
class WSTestStreamSession : public WSTestSessionBase,
                            public std::enable_shared_from_this<WSTestStreamSession<Stream>> {
  using error_code = boost::system::error_code;

 public:
  template <class... Args>
  WSTestStreamSession(WSTestServer::Impl* server, Args&&... args)
      : server_(server), ws_(std::forward<Args>(args)...) {}

  void run() override {
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](error_code ec) {
                                         if (ec) return self->finished();
                                         self->readRequest();
                                       });
    }
  }

  void push(std::string data, bool text) override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), data = std::move(data), text]() mutable {
                        self->queue_.push_back({text, std::move(data)});
                        if (self->queue_.size() == 1) self->writeNext();
                      });
  }

  void drop() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

  void closeNow() override {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  void readRequest() {
    boost::beast::http::async_read(ws_.next_layer(), buffer_, request_,
                                   [self = this->shared_from_this()](error_code ec, size_t) {
                                     if (ec) return self->finished();
                                     self->onRequest();
                                   });
  }

  void onRequest() {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    server_->recordHandshake(testRequest(request_));
    const WSTestServer::Options& options = server_->options_;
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
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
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
      self->onMessage(self->ws_.got_text(), boost::beast::buffers_to_string(self->message_.data()));
      self->message_.clear();
      self->read();
    });
  }

  void writeNext() {
    ws_.text(queue_.front().text);
    ws_.async_write(boost::asio::buffer(queue_.front().data),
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

  WSTestServer::Impl* server_;
  boost::beast::websocket::stream<Stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::flat_buffer message_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::deque<Received> queue_;
};

}  // namespace wdl::testing
