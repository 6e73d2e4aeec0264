/*
 * Builds one HTTP reply from a handler's writes and gives that handler the request body; socket
 * work is posted to the connection's I/O thread, and except for a wholly gathered reply the
 * handler's thread blocks until it ends. Body bytes gather in pending_ until they pass
 * kGatherLimit, the handler flushes or it returns. prepareHeader then fixes the header and picks
 * the framing: a length, chunks, or the end of the connection. keepAlive_ is only ever lowered,
 * and finish must come last because it ends that framing and reports whether the connection can go
 * on.
 */
#include "net/http_server_exchange.h"

#include <boost/asio/write.hpp>

#include "net/http_relay.h"

namespace wdl::net::httpserver {

namespace {

// Replies up to this size wait for the handler's end, so they go out whole with their length.
constexpr size_t kGatherLimit = 4096;

}  // namespace

Exchange::Exchange(Connection& conn, ServerRequest& request, bool keepAlive, bool expectContinue)
    : conn_(conn),
      request_(request),
      isHead_(request.method == "HEAD"),
      http10_(request.proto == "HTTP/1.0"),
      keepAlive_(keepAlive),
      expectContinue_(expectContinue) {}

// ---- the request body --------------------------------------------------------------------------

Result<size_t> Exchange::read(char* buf, size_t n) {
  if (n == 0 || !request_.hasBody) return size_t{0};
  if (readError_) return readError_;
  // The interim reply waits for the first read, so a handler that answers without reading never
  // invites the body. Once the header is out it is skipped, as it would land inside the reply.
  if (expectContinue_) {
    expectContinue_ = false;
    if (!headerSent_) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (Error err = sendBuffers(asio::buffer(kContinue))) return err;
    }
  }
  auto [ec, got] = conn_.await([this, buf, n](auto done) { readSome(buf, n, std::move(done)); });
  if (ec) {
    // The timer closes the socket, so the read itself fails with some other code; timedOut() tells
    // the two apart. The error is kept and returned again by later reads.
    readError_ = Error::New(conn_.timedOut() ? "i/o timeout" : ec.message());
    keepAlive_ = false;
    return readError_;
  }
  return got;
}

template <class Done>
void Exchange::readSome(char* buf, size_t n, Done done) {
  auto& parser = conn_.parser();
  if (parser.is_done()) return done(error_code{}, 0);
  parser.get().body().data = buf;
  parser.get().body().size = n;
  // The deadline was set when the header read began and is not extended here, so a client sending
  // a byte at a time gains no extra time.
  conn_.watch(conn_.deadline());
  http::async_read_some(conn_.stream(), conn_.buffer(), parser,
                        [this, buf, n, done = std::move(done)](error_code ec, size_t) mutable {
                          auto& parser = conn_.parser();
                          // The parser lowers body().size as it fills buf: with n = 100 and 40
                          // left, 60 bytes arrived.
                          size_t got = n - parser.get().body().size;
                          parser.get().body().data = nullptr;
                          // need_buffer only says that buf is full. A read that yields no bytes
                          // before the body ends, such as part of a chunk header, is repeated,
                          // because 0 tells the caller the body is over.
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec || got > 0 || parser.is_done()) return done(ec, got);
                          readSome(buf, n, std::move(done));
                        });
}

// ---- the reply, as the handler writes it -------------------------------------------------------

void Exchange::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status < 100 || status > 999 ? 500 : status;
}

Error Exchange::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (failed_) return failed_;
  if (!bodyAllowedForStatus(status_)) {
    return data.empty()
               ? Error()
               : Error::New("http: request method or response status code does not allow body");
  }
  if (isHead_) {
    if (!headerSent_) written_ += data.size();
    return Error();
  }
  if (!headerSent_) {
    pending_.append(data);
    // Writes of 3000 and 1000 bytes stay gathered; 200 more make 4200, so the header goes out,
    // then all 4200 bytes. The header comes first because it inspects pending_ for the content
    // type.
    if (pending_.size() <= kGatherLimit) return Error();
    if (Error err = sendHeader()) return err;
    return sendBody(takePending());
  }
  return sendBody(data);
}

Error Exchange::flush() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return failed_;
  if (!headerSent_) {
    if (Error err = sendHeader()) return err;
    if (!pending_.empty()) return sendBody(takePending());
  }
  return Error();
}

bool Exchange::finish() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  if (!headerSent_) {
    sendLast();
    return keepAlive_;
  } else if (chunked_) {
    if (sendBuffers(http::make_chunk_last())) return false;
  } else if (declaredLength_ >= 0 && sent_ != declaredLength_ && !isHead_) {
    return false;  // the client cannot find the end of this reply
  }
  return keepAlive_;
}

std::string Exchange::takePending() {
  std::string out;
  out.swap(pending_);
  return out;
}

// ---- the reply on the wire ---------------------------------------------------------------------

void Exchange::sendLast() {
  // Shared, because the write ends after this exchange may be gone. prepareHeader must run before
  // keepAlive_ is passed on, since it can clear it.
  auto res = std::make_shared<http::response<http::string_body>>();
  prepareHeader(*res, true);
  handedOver_ = true;
  conn_.sendLastAndContinue(std::move(res), keepAlive_);
}

Error Exchange::sendHeader() {
  http::response<http::string_body> res;
  prepareHeader(res, false);
  auto [ec, n] = conn_.await([this, &res](auto done) {
    conn_.watchFor(conn_.writeTimeout());
    // The completion handler holds the serializer for the length of the write; res can stay on the
    // stack because await blocks until then.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(res);
    http::async_write_header(
        conn_.stream(), *sr,
        [sr, done = std::move(done)](error_code ec, size_t n) mutable { done(ec, n); });
  });
  return fail(ec);
}

void Exchange::prepareHeader(http::response<http::string_body>& res, bool final) {
  headerSent_ = true;
  bool bodyAllowed = bodyAllowedForStatus(status_);
  res.version(http10_ ? 10 : 11);
  res.result(static_cast<unsigned>(status_));
  std::string_view reason = statusText(status_);
  res.reason(reason.empty() ? "status code " + std::to_string(status_) : std::string(reason));
  for (const auto& [name, value] : headers_.all()) {
    if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos) continue;
    res.insert(name, oneLine(value));
  }
  if (!headers_.has("Date")) res.set(http::field::date, httpDateNow());
  std::string contentLength = headers_.get("Content-Length");
  if (!contentLength.empty()) {
    try {
      declaredLength_ = std::stoll(contentLength);
    } catch (...) {
      declaredLength_ = -1;
    }
  }
  res.erase(http::field::transfer_encoding);
  if (bodyAllowed && !headers_.has("Content-Type") && (!pending_.empty() || written_ > 0))
    res.set(http::field::content_type, sniffContentType(pending_));
  if (final) {
    // A HEAD reply states the counted length without a body, but no length when nothing was
    // written. If 10 bytes were declared and 7 gathered, closing the connection keeps the client
    // from waiting for the other 3.
    size_t length = isHead_ ? written_ : pending_.size();
    if (bodyAllowed && declaredLength_ < 0 && (!isHead_ || length > 0))
      res.set(http::field::content_length, std::to_string(length));
    else if (declaredLength_ >= 0 && !isHead_ && static_cast<size_t>(declaredLength_) != length)
      keepAlive_ = false;
    if (bodyAllowed && !isHead_) res.body() = takePending();
    sent_ = static_cast<int64_t>(res.body().size());
  } else if (bodyAllowed && !isHead_ && declaredLength_ < 0) {
    if (http10_) {
      keepAlive_ = false;  // the end of the connection ends the body
    } else {
      chunked_ = true;
      res.set(http::field::transfer_encoding, "chunked");
    }
  }
  // An unread body that is chunked or too long to skip would stand in the way of the next request.
  // This has to be settled before the Connection field is chosen below.
  if (request_.hasBody && !conn_.bodyCanBeSkipped()) keepAlive_ = false;
  if (!keepAlive_) {
    res.set(http::field::connection, "close");
  } else if (http10_) {
    res.set(http::field::connection, "keep-alive");
  }
}

Error Exchange::sendBody(std::string_view data) {
  // An empty chunk would mark the end of a chunked body.
  if (data.empty()) return Error();
  // The block is refused whole: with 10 declared and 8 sent, 3 more bytes send nothing and fail
  // the reply for good.
  if (declaredLength_ >= 0 && sent_ + static_cast<int64_t>(data.size()) > declaredLength_) {
    keepAlive_ = false;
    return failed_ = Error::New("http: wrote more than the declared Content-Length");
  }
  sent_ += static_cast<int64_t>(data.size());
  if (chunked_) return sendBuffers(http::make_chunk(asio::buffer(data)));
  return sendBuffers(asio::buffer(data));
}

template <class Buffers>
Error Exchange::sendBuffers(const Buffers& buffers) {
  auto [ec, n] = conn_.await([this, &buffers](auto done) {
    conn_.watchFor(conn_.writeTimeout());
    asio::async_write(conn_.stream(), buffers, std::move(done));
  });
  return fail(ec);
}

Error Exchange::fail(error_code ec) {
  if (!ec) return Error();
  keepAlive_ = false;
  failed_ = Error::New(conn_.timedOut() ? "i/o timeout" : ec.message());
  return failed_;
}

}  // namespace wdl::net::httpserver
