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

// The member functions are defined in router_connection_impl.h and compiled for each stream type
// in router_session_*.cc.
template <class Stream>
class RouterSession : public RouterPeer,
                      public std::enable_shared_from_this<RouterSession<Stream>> {
 public:
  RouterSession(Sim& sim, uint64_t id, Stream&& stream)
      : sim_(sim), id_(id), ws_(PongGate<Stream>(std::move(stream), sim.answerPings())) {}

  // Answers the upgrade request req, then records every message until the connection ends.
  boost::asio::awaitable<void> run(
      boost::beast::http::request<boost::beast::http::string_body> req);

  void send(std::string text) override;
  void drop() override;
  void close(uint16_t code, std::string reason) override;

 private:
  // False when the handshake failed (the session is over then).
  boost::asio::awaitable<bool> accept(
      boost::beast::http::request<boost::beast::http::string_body> req);
  boost::asio::awaitable<void> readAll();
  // One data write at a time; what is pushed meanwhile waits in the outbox.
  void writeNext();

  Sim& sim_;
  const uint64_t id_;
  boost::beast::websocket::stream<PongGate<Stream>> ws_;
  std::deque<std::string> outbox_;  // on the strand
  bool dropped_ = false;            // on the strand
};

}  // namespace wdl::sim
