// A stream layer under the router's WebSocket that can withhold its pongs, so a test can play a
// router that stops answering the agent's pings while everything else still flows. The WebSocket
// library answers every ping itself and has no switch for it; this layer follows the frame
// boundaries of the outgoing byte stream and, while pongs are withheld, reports a whole pong
// frame as written without writing it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <vector>

namespace wdl::sim {

// Where the outgoing bytes stand in the sequence of WebSocket frames.
class FrameTracker {
 public:
  bool atBoundary() const { return headerLen_ == 0 && payloadLeft_ == 0; }

  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (payloadLeft_ > 0) {
        size_t k = size_t(std::min<uint64_t>(payloadLeft_, n));
        payloadLeft_ -= k;
        p += k;
        n -= k;
        continue;
      }
      header_[headerLen_++] = *p++;
      --n;
      size_t need = headerLength(header_.data(), headerLen_);
      if (need != 0 && headerLen_ == need) {
        payloadLeft_ = payloadLength(header_.data());
        headerLen_ = 0;
      }
    }
  }

  // The length of a frame header from its first bytes; 0 while fewer than two are known.
  static size_t headerLength(const uint8_t* h, size_t known) {
    if (known < 2) return 0;
    size_t len7 = h[1] & 0x7f;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((h[1] & 0x80) ? 4 : 0);
  }

  // REQUIRES: the whole header is in h.
  static uint64_t payloadLength(const uint8_t* h) {
    uint64_t len7 = h[1] & 0x7f;
    if (len7 < 126) return len7;
    uint64_t n = 0;
    for (size_t i = 0; i < (len7 == 126 ? 2u : 8u); ++i) n = (n << 8) | h[2 + i];
    return n;
  }

 private:
  std::array<uint8_t, 14> header_{};
  size_t headerLen_ = 0;
  uint64_t payloadLeft_ = 0;
};

template <class Next>
class PongGate {
 public:
  using executor_type = typename Next::executor_type;

  PongGate(Next&& next, const std::atomic<bool>& answerPings)
      : next_(std::move(next)), answerPings_(&answerPings) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  // Called once the WebSocket handshake is done: the HTTP upgrade answer is not framed.
  void startFraming() { framing_ = true; }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Reads and writes reach the layer below with one buffer type and one handler type, whatever
  // the WebSocket above hands down: the TLS stream's operations are then compiled once, not once
  // for each operation of the WebSocket and of the HTTP handshake.
  using Handler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          readSome({boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)},
                   Handler(std::move(handler)));
        },
        token, buffers);
  }

  // Runs on the connection's strand, like every operation of the WebSocket above it.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          if (size_t n = pongToWithhold(b)) {
            boost::asio::post(
                ex, [h = std::move(handler), n]() mutable { h(boost::beast::error_code(), n); });
            return;
          }
          writeSome({boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)},
                    Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  // The handlers below run on the stream's executor, the connection's strand, as every operation
  // above does. (The type-erased handler's own executor cannot be handed down: the operations
  // below post to it, which Boost 1.81's erased executor does not support.)
  void readSome(std::vector<boost::asio::mutable_buffer> b, Handler handler) {
    next_.async_read_some(
        b, boost::asio::bind_executor(
               get_executor(),
               [h = std::move(handler)](boost::beast::error_code ec, std::size_t n) mutable {
                 std::move(h)(ec, n);
               }));
  }

  void writeSome(std::vector<boost::asio::const_buffer> b, Handler handler) {
    next_.async_write_some(
        b, boost::asio::bind_executor(get_executor(),
                                      [this, b, h = std::move(handler)](boost::beast::error_code ec,
                                                                        std::size_t n) mutable {
                                        track(b, n);
                                        std::move(h)(ec, n);
                                      }));
  }

  // The length of the pong frame at the start of b when pongs are withheld, else 0.
  template <class ConstBuffers>
  size_t pongToWithhold(const ConstBuffers& b) const {
    if (!framing_ || answerPings_->load() || !tracker_.atBoundary()) return 0;
    std::array<uint8_t, 14> h{};
    size_t known = boost::asio::buffer_copy(boost::asio::buffer(h), b);
    size_t headerLen = FrameTracker::headerLength(h.data(), known);
    if (headerLen == 0 || known < headerLen || (h[0] & 0x0f) != 0xA) return 0;
    uint64_t frameLen = headerLen + FrameTracker::payloadLength(h.data());
    return boost::asio::buffer_size(b) >= frameLen ? size_t(frameLen) : 0;
  }

  template <class ConstBuffers>
  void track(const ConstBuffers& b, size_t n) {
    if (!framing_) return;
    for (auto it = boost::asio::buffer_sequence_begin(b);
         n > 0 && it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer piece(*it);
      size_t k = std::min(n, piece.size());
      tracker_.feed(static_cast<const uint8_t*>(piece.data()), k);
      n -= k;
    }
  }

  Next next_;
  const std::atomic<bool>* answerPings_;
  bool framing_ = false;  // these two only on the connection's strand
  FrameTracker tracker_;
};

// The WebSocket's closing handshake goes to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, PongGate<Next>& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, PongGate<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace wdl::sim
