/*
 * Sends an HTTP request over a freshly connected named pipe and parses the answer with Beast. The
 * transport connects, writes the whole request, reads the head, then hands the connection to the
 * answer object, which becomes the response's body and pulls further bytes only as the caller
 * reads. Pipe errors travel beside Beast's codes: the stream keeps the original, and the answer
 * builds the caller's message from it.
 */
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "docker/engine_transport.h"
#include "os/local_pipe.h"

namespace wdl::docker {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The pipe as a synchronous stream for Beast's parser. Beast learns only that reading failed;
// the pipe's own error, kept here, is what the caller is told.
class PipeStream {
 public:
  explicit PipeStream(std::unique_ptr<os::PipeConnection> pipe) : pipe_(std::move(pipe)) {}

  // Fills only the first non-empty buffer: Beast accepts a short read and calls again, while going
  // on to the next buffer could block with bytes already in hand.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      Result<size_t> n = pipe_->read(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        error_ = n.error();
        ec = asio::error::connection_aborted;
        return 0;
      }
      // Beast takes eof as the end of a body that has neither length nor chunking, and as
      // partial_message when more was due.
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }

  // Beast's stream requirements include this throwing form, though the calls below all pass an
  // error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  const Error& error() const { return error_; }

 private:
  std::unique_ptr<os::PipeConnection> pipe_;
  Error error_;
};

// One answer read from its connection: the head at once, then the body as the caller reads it,
// chunked or not; the connection closes with the reader.
class PipeAnswer : public Reader {
 public:
  PipeAnswer(std::unique_ptr<os::PipeConnection> pipe, std::string label)
      : stream_(std::move(pipe)), label_(std::move(label)) {
    parser_.body_limit(boost::none);  // an event stream never ends; callers bound what they read
  }

  Error readHead() {
    beast::error_code ec;
    // This may take in body bytes along with the head; they stay in buffer_, so read() must go on
    // with the same buffer and parser.
    http::read_header(stream_, buffer_, parser_, ec);
    return ec ? failure(ec) : Error();
  }

  // Call only after readHead() has succeeded; the body is left for send() to attach.
  net::ResponsePtr response() {
    const auto& head = parser_.get();
    auto r = std::make_unique<net::HttpResponse>();
    r->statusCode = static_cast<int>(head.result_int());
    r->status = std::to_string(r->statusCode);
    if (!head.reason().empty()) r->status += " " + std::string(head.reason());
    // Beast encodes the version as major times ten plus minor: 11 gives "HTTP/1.1".
    r->proto =
        "HTTP/" + std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10);
    for (const auto& field : head) {
      r->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    return r;
  }

  Result<size_t> read(char* buf, size_t n) override {
    while (n > 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      beast::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      // need_buffer only says that the caller's buffer filled up first. Beast lowers body.size to
      // the space left: n = 4096 with 3996 left means 100 bytes delivered.
      if (ec && ec != http::error::need_buffer) return failure(ec);
      // A chunk's header alone moves the parser on without a byte of body: read on.
      if (const size_t got = n - body.size; got > 0) return got;
    }
    return size_t{0};
  }

 private:
  Error failure(const beast::error_code& ec) const {
    // Checked first, because after a failed pipe read ec holds just a generic code.
    if (const Error& cause = stream_.error()) {
      return Error::Wrap(cause, label_ + ": " + cause.message());
    }
    if (ec == asio::error::eof || ec == http::error::partial_message) {
      return Error::New(label_ + ": unexpected EOF");
    }
    return Error::New(label_ + ": malformed HTTP response: " + ec.message());
  }

  PipeStream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  const std::string label_;
};

class PipeTransport : public EngineTransport {
 public:
  PipeTransport(std::string path, TransportLimits limits)
      : path_(std::move(path)), limits_(std::move(limits)) {}

  Result<net::ResponsePtr> send(const net::HttpRequest& request) override {
    const std::string label = net::requestLabel(request);
    os::PipeLimits limits;
    // Fixed once as a point in time, so connecting, head and body share it: 3 s spent connecting
    // out of 10 leaves 7 for the rest.
    if (limits_.deadline.count() > 0) {
      limits.deadline = std::chrono::steady_clock::now() + limits_.deadline;
    }
    limits.connectTimeout = limits_.connectTimeout;
    limits.abort = limits_.abort;
    Result<std::unique_ptr<os::PipeConnection>> pipe = os::connectPipe(path_, limits);
    if (!pipe.ok()) {
      if (pipe.error().Is(os::noSuchPipe())) {
        return Error::New(label + ": open " + path_ +
                          ": no such pipe (is the Docker engine running?)");
      }
      return Error::Wrap(pipe.error(), label + ": " + pipe.error().message());
    }
    if (Error err = (*pipe)->writeAll(net::dumpRequestOut(request))) {
      return Error::Wrap(err, label + ": " + err.message());
    }
    // The answer owns the connection from here, so returning on a bad head also closes it.
    auto answer = std::make_unique<PipeAnswer>(std::move(*pipe), label);
    if (Error err = answer->readHead()) return err;
    net::ResponsePtr response = answer->response();
    response->body = std::move(answer);
    return response;
  }

 private:
  const std::string path_;
  const TransportLimits limits_;
};

}  // namespace

std::unique_ptr<EngineTransport> newPipeTransport(std::string path, TransportLimits limits) {
  return std::make_unique<PipeTransport>(std::move(path), std::move(limits));
}

}  // namespace wdl::docker
