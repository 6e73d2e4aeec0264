// One accepted router WebSocket: reads every frame the agent sends into the simulator's records,
// and writes what the control API pushes. All operations of a connection run on its strand (the
// executor of its socket); the control API reaches it only through RouterPeer, which posts.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

#include "pong_gate.h"
#include "sim.h"

namespace wdl::sim {

inline constexpr size_t kRouterMessageLimit = 100 * 1024 * 1024 + 1024;  // the agent's own limit

template <class Stream>
class RouterSession : public RouterPeer,
                      public std::enable_shared_from_this<RouterSession<Stream>> {
 public:
  RouterSession(Sim& sim, uint64_t id, Stream&& stream)
      : sim_(sim), id_(id), ws_(PongGate<Stream>(std::move(stream), sim.answerPings())) {}

  boost::asio::awaitable<void> run(
      boost::beast::http::request<boost::beast::http::string_body> req) {
    namespace websocket = boost::beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto self = this->shared_from_this();

    // The WebSocket has its own time-outs; the agent's pings keep the connection alive.
    boost::beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30),
                                             websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::server, "pallix-sim");
    }));
    ws_.read_message_max(kRouterMessageLimit);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) sim_.routerPing(id_);
    });

    auto [acceptError] = co_await ws_.async_accept(req, tuple);
    if (acceptError) {
      sim_.routerClosed(id_, "handshake failed: " + acceptError.message());
      co_return;
    }
    ws_.next_layer().startFraming();
    sim_.routerOpened(id_, self);

    std::string reason;
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, tuple);
      if (ec) {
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
      buffer.consume(buffer.size());
    }
    sim_.routerClosed(id_, reason);
  }

  void send(std::string text) override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this(), text = std::move(text)]() mutable {
                        self->outbox_.push_back(std::move(text));
                        if (self->outbox_.size() == 1) self->writeNext();
                      });
  }

  void drop() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->dropped_ = true;
      boost::beast::error_code ignored;
      auto& socket = boost::beast::get_lowest_layer(self->ws_).socket();
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  void close(uint16_t code, std::string reason) override {
    boost::asio::post(
        ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
          self->ws_.async_close(boost::beast::websocket::close_reason(
                                    static_cast<boost::beast::websocket::close_code>(code), reason),
                                [self](boost::beast::error_code) {});
        });
  }

 private:
  // One data write at a time; what is pushed meanwhile waits in the outbox.
  void writeNext() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(outbox_.front()),
                    [self = this->shared_from_this()](boost::beast::error_code ec, size_t) {
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        return;
                      }
                      if (!self->outbox_.empty()) self->writeNext();
                    });
  }

  Sim& sim_;
  const uint64_t id_;
  boost::beast::websocket::stream<PongGate<Stream>> ws_;
  std::deque<std::string> outbox_;  // on the strand
  bool dropped_ = false;            // on the strand
};

}  // namespace wdl::sim
