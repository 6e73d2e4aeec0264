/*
 * Serves scripted HTTP/1.1 replies on one thread that runs an asio io_context. An accept loop
 * starts one coroutine per connection; after the TLS handshake, if there is one, plain and TLS
 * sessions share the same loop: read a request, record it, ask the handler, write its reply. The
 * test's thread and the server thread meet in the handler and the recorded requests, both under
 * mu_.
 */
#include "support/test_http_server.h"

#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "support/test_certificate.h"

namespace wdl::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A caller's own Content-Length is kept as given, even a wrong one, and otherwise computed. Status
// 404, reason "Not Found" and body "no" give "HTTP/1.1 404 Not Found", "Content-Length: 2", an
// empty line and "no".
std::string format(const TestReply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status);
  if (!r.reason.empty()) out += " " + r.reason;
  out += "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : r.headers) {
    out += k + ": " + v + "\r\n";
    hasLength = hasLength || strcasecmp(k.c_str(), "Content-Length") == 0;
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n" + r.body;
  return out;
}

}  // namespace

std::string gzipBytes(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer. The buffer is sized
  // by deflateBound(), so one deflate() call with Z_FINISH can take the whole text.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class TestHttpServer::Impl {
 public:
  Impl(Handler handler, bool tls)
      : handler_(std::move(handler)), tls_(tls), ssl_(asio::ssl::context::tls_server) {
    if (tls_) {
      TestCertificate cert = TestCertificate::generate("IP:127.0.0.1,DNS:localhost");
      caFile_ = cert.writeCertFile();
      ssl_.use_certificate_chain(asio::buffer(cert.certPem));
      ssl_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Listening is already on and the accept loop queued before the thread starts: clients can
    // connect once the constructor returns, and run() finds work instead of returning at once.
    asio::co_spawn(ioc_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    // stop() leaves hanging sessions suspended; join() still waits for a handler or delay that is
    // running. Only then may the members they use go away.
    ioc_.stop();
    thread_.join();
    if (!caFile_.empty()) ::unlink(caFile_.c_str());
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
      // Counted before the TLS handshake, so a failed handshake counts too, while further requests
      // on a kept connection do not.
      ++connections_;
      if (tls_) {
        asio::co_spawn(ioc_, tlsSession(std::move(sock)), [](std::exception_ptr) {});
      } else {
        asio::co_spawn(ioc_, plainSession(std::move(sock)), [](std::exception_ptr) {});
      }
    }
  }

  asio::awaitable<void> plainSession(tcp::socket sock) { co_await serve(sock); }

  asio::awaitable<void> tlsSession(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await serve(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Lives across requests, since a read may already take in bytes of the next one.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      // Throws when the client closes or sends a broken request, which ends the session; the
      // handler given to co_spawn drops the exception.
      co_await http::async_read(stream, buf, parser, asio::use_awaitable);
      auto req = parser.release();
      TestRequest tr;
      tr.method = std::string(req.method_string());
      tr.target = std::string(req.target());
      for (const auto& f : req) tr.headers.emplace_back(f.name_string(), f.value());
      tr.body = req.body();
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(tr);
        // Copied so that it runs without mu_ held: it may call requests() or setHandler() without
        // deadlock.
        handler = handler_;
      }
      TestReply rep = handler(tr);
      if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
      if (rep.hang) {
        asio::steady_timer forever(ioc_, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
      }
      std::string out = rep.raw ? *rep.raw : format(rep);
      co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      if (rep.close || !req.keep_alive()) co_return;
    }
  }

  mutable std::mutex mu_;  // guards handler_ and requests_
  Handler handler_;
  std::vector<TestRequest> requests_;

  const bool tls_;
  std::string caFile_;
  std::atomic<int> connections_{0};
  asio::ssl::context ssl_;  // outlives ioc_, whose pending sessions use it
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

TestHttpServer::TestHttpServer(Handler handler, bool tls)
    : impl_(std::make_unique<Impl>(std::move(handler), tls)) {}

TestHttpServer::~TestHttpServer() = default;

std::string TestHttpServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(impl_->acceptor_.local_endpoint().port());
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(impl_->tls_ ? "https://" : "http://") + hostPort() + path;
}

const std::string& TestHttpServer::caFile() const { return impl_->caFile_; }

int TestHttpServer::connections() const { return impl_->connections_.load(); }

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->requests_;
}

void TestHttpServer::setHandler(Handler h) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->handler_ = std::move(h);
}

}  // namespace wdl::testing
