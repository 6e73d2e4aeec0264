// One client connection of the HTTP server, on its I/O thread: it reads each request's header,
// hands the request to the relay or to a handler thread, and once the reply is out reads the next
// request or ends the connection. Only for the server and its exchanges.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/http_relay.h"
#include "net/http_server.h"
#include "net/io_thread_wait.h"

namespace wdl::net::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;
using Socket = tcp::socket::rebind_executor<IoExecutor>::other;
using RequestParser = http::request_parser<http::buffer_body>;

// Every member is used on the connection's I/O thread only, except where a handler thread hands
// an operation to that thread and waits for it (await).
class Connection : public std::enable_shared_from_this<Connection>, public RelayCaller {
 public:
  Connection(HttpServer::Impl& server, RelayPool* relays, Socket socket);
  ~Connection() override;  // leaves the server's list of open connections

  // Reads the first request.
  void start();
  // Closes the socket on its I/O thread; operations in flight fail.
  void closeFromOutside();

  // From a handler thread: runs start(done) on the I/O thread and waits until it calls
  // done(ec, bytes).
  template <class Start>
  std::pair<error_code, size_t> await(Start start) {
    auto wait = std::make_shared<IoThreadWait<std::pair<error_code, size_t>>>();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), wait, start = std::move(start)]() mutable {
                 start([conn = self.get(), wait](error_code ec, size_t n) {
                   conn->unwatch();
                   wait->finish({ec, n});
                 });
               });
    return wait->wait();
  }

  // I/O thread pieces the exchange uses through await, and the relay directly.
  ClientStream& stream() override { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  RequestParser& parser() { return *parser_; }
  Steady::time_point deadline() const { return deadline_; }
  // Whether what is left of the request body is small enough to skip after the reply. Called
  // between the handler's reads, when no read is in flight.
  bool bodyCanBeSkipped();
  std::chrono::milliseconds writeTimeout() const;

  // The time-out of the client's I/O: one deadline, set as an operation starts and cleared when
  // it ends, and one timer that looks at it.
  void watch(Steady::time_point deadline);
  void watchFor(std::chrono::milliseconds timeout) { watch(Steady::now() + timeout); }
  void unwatch() { ioDeadline_ = Steady::time_point::max(); }
  // The connection was closed because an operation did not end in time.
  bool timedOut() const { return timedOut_; }
  void watchWrite() override { watchFor(writeTimeout()); }
  void unwatchWrite() override { unwatch(); }

  // The relay's ends.
  void relayed(bool keepAlive) override;
  void abandon() override;
  void resume(HttpHandler handler) override;

  // From a handler thread, after the reply: the next request, or the end of the connection.
  void afterReply(bool keepAlive);
  // From a handler thread: sends a whole reply and then goes on as afterReply does, without the
  // handler's thread waiting for the write: most replies are small and complete when the handler
  // returns.
  void sendLastAndContinue(std::shared_ptr<http::response<http::string_body>> res, bool keepAlive);

 private:
  void readRequest();
  void onHeader(error_code ec);
  void runHandler();
  // Runs the handler on a thread of its own, with an exchange for the reply; 503 when the server
  // runs as many as it may.
  void spawnHandler(std::shared_ptr<ServerRequest> request, bool keepAlive, bool expectContinue,
                    HttpHandler handler);
  void continueAfterReply(bool keepAlive);
  void drainBody();

  void replyAndClose(int status, std::string body);
  void lingerClose();
  void discard();
  void close();
  void onTimer();

  HttpServer::Impl& server_;
  RelayPool* const relays_;  // of this connection's I/O thread; null: nothing is relayed
  ClientStream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Steady::time_point deadline_;  // for reading the current request
  asio::basic_waitable_timer<Steady, asio::wait_traits<Steady>, IoExecutor> timer_;
  Steady::time_point timerAt_ = Steady::time_point::max();     // the timer's; max: not armed
  Steady::time_point ioDeadline_ = Steady::time_point::max();  // max: no operation watched
  bool timedOut_ = false;
  std::string remoteAddr_;
  size_t drained_ = 0;
  char scratch_[16384];
  std::shared_ptr<ServerRequest> relayedRequest_;  // while a relay answers it
  bool relayedKeepAlive_ = false;
};

}  // namespace wdl::net::httpserver
