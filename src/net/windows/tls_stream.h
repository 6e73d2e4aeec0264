// An Asio stream that carries TLS over a TCP socket through Schannel (tls_session.h), so that the
// Beast WebSocket runs over it as over OpenSSL's stream in the POSIX build. All operations run on
// the socket's executor, one read and one write at a time, as Beast issues them.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <string>
#include <utility>

#include "net/windows/tls_session.h"

namespace wdl::net::windows {

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  TlsStream(next_layer_type socket, std::shared_ptr<const TlsTrust> trust)
      : socket_(std::move(socket)), session_(std::move(trust)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }

  // The client handshake with `host`, the peer's certificate checked; completes with the error.
  template <class Handler>
  auto async_handshake(std::string host, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
        HandshakeOp{this, std::move(host)}, handler, socket_);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, handler, socket_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, handler, socket_);
  }

 private:
  // Each operation starts by posting itself, so its handler never runs inside the call that
  // began it, even when buffered plain text completes it at once.
  enum class Phase { kStart, kRun, kRead, kWrite };

  struct HandshakeOp {
    TlsStream* s;
    std::string host;
    Phase phase = Phase::kStart;
    TlsSession::Status last = TlsSession::Status::kNeedInput;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      switch (phase) {
        case Phase::kStart:
          phase = Phase::kRun;
          return boost::asio::post(s->socket_.get_executor(), std::move(self));
        case Phase::kRead:
          if (ec) return self.complete(ec);
          s->session_.addInput(s->readBuffer_.data(), n);
          break;
        case Phase::kWrite:
          if (ec) return self.complete(ec);
          s->outgoing_.clear();
          if (last == TlsSession::Status::kDone) return self.complete({});
          return read(self);
        case Phase::kRun:
          break;
      }
      last = s->session_.handshake(host, s->outgoing_);
      if (last == TlsSession::Status::kFailed) return self.complete(s->session_.error());
      if (!s->outgoing_.empty()) {
        phase = Phase::kWrite;
        return boost::asio::async_write(s->socket_, boost::asio::buffer(s->outgoing_),
                                        std::move(self));
      }
      if (last == TlsSession::Status::kDone) return self.complete({});
      read(self);
    }

    template <class Self>
    void read(Self& self) {
      phase = Phase::kRead;
      s->socket_.async_read_some(boost::asio::buffer(s->readBuffer_), std::move(self));
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    TlsStream* s;
    MutableBuffers buffers;
    Phase phase = Phase::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (phase == Phase::kStart) {
        phase = Phase::kRun;
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      }
      if (phase == Phase::kRead) {
        if (ec) return self.complete(ec, 0);
        s->session_.addInput(s->readBuffer_.data(), n);
      }
      if (boost::asio::buffer_size(buffers) == 0) return self.complete({}, 0);
      std::string& plain = s->session_.plain();
      if (plain.empty()) {
        switch (s->session_.decrypt()) {
          case TlsSession::Status::kClosed:
            return self.complete(boost::asio::error::eof, 0);
          case TlsSession::Status::kFailed:
            return self.complete(s->session_.error(), 0);
          case TlsSession::Status::kNeedInput:
            phase = Phase::kRead;
            return s->socket_.async_read_some(boost::asio::buffer(s->readBuffer_), std::move(self));
          default:
            break;
        }
      }
      size_t copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(plain));
      plain.erase(0, copied);
      self.complete({}, copied);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsStream* s;
    ConstBuffers buffers;
    Phase phase = Phase::kStart;
    size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      if (phase == Phase::kStart) {
        phase = Phase::kRun;
        return boost::asio::post(s->socket_.get_executor(), std::move(self));
      }
      if (phase == Phase::kWrite) return self.complete(ec, ec ? 0 : taken);
      // One record: Beast hands a frame's header and payload as separate buffers, which are
      // gathered so that a small message costs one record, not two; async_write calls again for
      // the rest.
      s->gathered_.clear();
      size_t limit = s->session_.maxRecordBytes();
      if (limit == 0) return self.complete(boost::asio::error::not_connected, 0);  // no handshake
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && s->gathered_.size() < limit; ++it) {
        boost::asio::const_buffer b(*it);
        size_t n = std::min(b.size(), limit - s->gathered_.size());
        s->gathered_.append(static_cast<const char*>(b.data()), n);
      }
      if (s->gathered_.empty()) return self.complete({}, 0);
      s->record_.clear();
      taken = s->session_.encrypt(s->gathered_.data(), s->gathered_.size(), s->record_);
      if (taken == 0) return self.complete(s->session_.error(), 0);
      phase = Phase::kWrite;
      boost::asio::async_write(s->socket_, boost::asio::buffer(s->record_), std::move(self));
    }
  };

  next_layer_type socket_;
  TlsSession session_;
  std::array<char, 16 * 1024 + 512> readBuffer_;  // one TLS record and its framing
  std::string outgoing_;                          // handshake bytes being sent
  std::string gathered_;                          // the plain text of the record being sent
  std::string record_;                            // the encrypted record being sent
};

// The end of the WebSocket's connection: the TCP connection is shut down and closed (the peer's
// close frame has been read, so nothing more is expected).
inline void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace wdl::net::windows
