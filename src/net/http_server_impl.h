// What the listener and its connections share: the server's state behind HttpServer. Only for
// http_server.cc and the connections (http_server_connection.cc).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"
#include "net/http_relay.h"
#include "net/http_server.h"

namespace wdl::net {

namespace httpserver {
class Connection;
}

struct HttpServer::Impl {
  // One I/O thread and what lives on it. Each connection is served by one of these from its
  // accept to its close, so its handlers never run at once and need no strand.
  struct IoThread {
    // One thread runs it; others (handler threads, stop) only post to it.
    boost::asio::io_context ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    // After the io_context, so its kept upstream connections close before it goes. The thread's
    // own: a kept connection is used on the thread that opened it.
    std::shared_ptr<RelayPool> relays;  // with options.relay only
  };

  Impl(HttpHandler h, HttpServerOptions o);

  void accept();
  void closeAll();
  bool stopping() const { return stopped.load(std::memory_order_acquire); }

  const HttpServerOptions options;
  const HttpHandler handler;
  std::string address;
  uint16_t port = 0;

  // Declared before the io_contexts: connections still queued in them at their destruction
  // remove themselves from here.
  Mutex mu;
  // The open ones.
  std::map<httpserver::Connection*, std::weak_ptr<httpserver::Connection>> connections
      GUARDED_BY(mu);
  // Set under mu, so no connection is added after closeAll has taken the list; read without it.
  std::atomic<bool> stopped{false};

  std::vector<std::unique_ptr<IoThread>> io;
  boost::asio::ip::tcp::acceptor acceptor;  // on the first I/O thread
  size_t accepted = 0;  // used by the acceptor's handler only: spreads connections
  std::vector<std::thread> ioThreads;
  TaskGroup handlers;  // one task per request in a handler
};

}  // namespace wdl::net
