// The relay of the HTTP server: a request forwarded to an HTTPS server on the server's own I/O
// threads, over upstream connections kept open between requests, and its reply streamed back to
// the caller. Only for the server and its connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "net/http_server.h"

namespace wdl::net {

// What lives on one I/O thread is bound to its io_context's own executor, not a type-erased one:
// every operation and completion runs there.
using IoExecutor = boost::asio::io_context::executor_type;
using ClientStream = boost::beast::basic_stream<boost::asio::ip::tcp, IoExecutor,
                                                boost::beast::unlimited_rate_policy>;

// The client connection a relay answers on. Every call is made on the connection's I/O thread.
class RelayCaller {
 public:
  virtual ~RelayCaller() = default;
  virtual ClientStream& stream() = 0;
  // A write to the client starts, with the connection's write time-out; it has ended.
  virtual void watchWrite() = 0;
  virtual void unwatchWrite() = 0;
  // The reply is complete: the next request, or the end of the connection.
  virtual void relayed(bool keepAlive) = 0;
  // The reply cannot be completed: the connection is closed.
  virtual void abandon() = 0;
  // The rest of the exchange runs on a handler thread, as a handler would run it.
  virtual void resume(HttpHandler handler) = 0;
};

// The upstream connections kept for reuse, by host, port and trust, of one I/O thread: `ioc` is
// run by that thread alone, and its connections are opened and used there. Thread-safe.
class RelayPool;
std::shared_ptr<RelayPool> newRelayPool(boost::asio::io_context& ioc);

// Starts relaying `request` as `plan` says; it ends with one call of relayed, abandon or resume.
// `keepAlive`: the caller's request allows another on the connection. REQUIRES: `pool` is of the
// I/O thread that runs the caller's connection, and this is called there.
void startRelay(RelayPool& pool, std::shared_ptr<RelayCaller> caller,
                std::shared_ptr<ServerRequest> request, RelayPlan&& plan, bool keepAlive);

// Helpers the server's own replies share.
bool bodyAllowedForStatus(int status);
std::string sniffContentType(std::string_view data);
std::string httpDateNow();               // "Mon, 02 Jan 2006 15:04:05 GMT"
std::string oneLine(std::string value);  // CR and LF become spaces

}  // namespace wdl::net
