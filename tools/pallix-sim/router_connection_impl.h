// The member functions of RouterSession (router_connection.h), for the files that compile them.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router_connection.h"

namespace wdl::sim {

template <class Stream>
boost::asio::awaitable<void> RouterSession<Stream>::run(
    boost::beast::http::request<boost::beast::http::string_body> req) {
  // Holds the session for as long as the coroutine runs, since the reads and the control callback
  // use this without owning it.
  auto self = this->shared_from_this();
  if (!co_await accept(std::move(req))) co_return;
  co_await readAll();
}

template <class Stream>
boost::asio::awaitable<bool> RouterSession<Stream>::accept(
    boost::beast::http::request<boost::beast::http::string_body> req) {
  namespace websocket = boost::beast::websocket;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  // The WebSocket has its own time-outs; the agent's pings keep the connection alive.
  boost::beast::get_lowest_layer(ws_).expires_never();
  // In order: 30 seconds for the opening and closing handshakes, no idle limit, and no keep-alive
  // pings from this side.
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(),
                                           false};
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(boost::beast::http::field::server, "pallix-sim");
  }));
  ws_.read_message_max(kRouterMessageLimit);
  // Beast calls this from within a read, so pings are recorded only while readAll has a read
  // pending.
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::ping) sim_.routerPing(id_);
  });

  auto [acceptError] = co_await ws_.async_accept(req, tuple);
  if (acceptError) {
    sim_.routerClosed(id_, "handshake failed: " + acceptError.message());
    co_return false;
  }
  // Comes before the simulator gets the peer, since from then on messages can be pushed, and the
  // gate must follow their frames to find where a pong starts.
  ws_.next_layer().startFraming();
  sim_.routerOpened(id_, this->shared_from_this());
  co_return true;
}

template <class Stream>
boost::asio::awaitable<void> RouterSession<Stream>::readAll() {
  namespace websocket = boost::beast::websocket;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::string reason;
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, tuple);
    if (ec) {
      // Checked first, because a drop reaches this read as an ordinary socket error.
      if (dropped_) {
        reason = "dropped by the simulator";
      } else if (ec == websocket::error::closed) {
        reason = "closed with code " + std::to_string(ws_.reason().code) + " " +
                 std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      } else {
        reason = ec.message();
      }
      break;
    }
    sim_.routerReceived(id_, boost::beast::buffers_to_string(buffer.data()), ws_.got_text());
    // async_read appends to the buffer, so without this the next message would be recorded with
    // this one in front.
    buffer.consume(buffer.size());
  }
  sim_.routerClosed(id_, reason);
}

template <class Stream>
void RouterSession<Stream>::send(std::string text) {
  boost::asio::post(ws_.get_executor(),
                    [self = this->shared_from_this(), text = std::move(text)]() mutable {
                      self->outbox_.push_back(std::move(text));
                      // The message being written stays at the front until its write ends, so a
                      // size of 1 means that no write is running. With three quick sends the first
                      // starts writing and the other two wait for its completion handler.
                      if (self->outbox_.size() == 1) self->writeNext();
                    });
}

template <class Stream>
void RouterSession<Stream>::drop() {
  boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
    // Set before the socket is closed, so that readAll finds it when its read fails. The agent
    // sees the connection end without a WebSocket close frame.
    self->dropped_ = true;
    boost::beast::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(self->ws_).socket();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

template <class Stream>
void RouterSession<Stream>::close(uint16_t code, std::string reason) {
  boost::asio::post(
      ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
        self->ws_.async_close(boost::beast::websocket::close_reason(
                                  static_cast<boost::beast::websocket::close_code>(code), reason),
                              [self](boost::beast::error_code) {});
      });
}

template <class Stream>
void RouterSession<Stream>::writeNext() {
  ws_.text(true);
  // The buffer points into the front string, which must stay in place until the write completes;
  // push_back on a deque does not move it.
  ws_.async_write(boost::asio::buffer(outbox_.front()),
                  [self = this->shared_from_this()](boost::beast::error_code ec, size_t) {
                    self->outbox_.pop_front();
                    if (ec) {
                      // After a failed write the waiting messages are discarded, and the empty
                      // outbox ends the chain of writes.
                      self->outbox_.clear();
                      return;
                    }
                    if (!self->outbox_.empty()) self->writeNext();
                  });
}

}  // namespace wdl::sim
