#include "unit/net/test_http_server.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "unit/net/test_certificate.h"

namespace wdl::testing {

std::string gzipBytes(const std::string& text) {
  z_stream zs{};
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
      : handler_(std::move(handler)), tls_(tls), ssl_(boost::asio::ssl::context::tls_server) {
    namespace asio = boost::asio;
    if (tls_) makeCertificate();
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, acceptLoop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() {
    ioc_.stop();
    thread_.join();
    if (!caFile_.empty()) ::unlink(caFile_.c_str());
  }

  std::string hostPort() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https://" : "http://") + hostPort() + path;
  }
  const std::string& caFile() const { return caFile_; }
  int connections() const { return connections_.load(); }

  std::vector<TestRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void setHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++connections_;
      if (tls_) {
        boost::asio::co_spawn(ioc_, tlsSession(std::move(sock)), [](std::exception_ptr) {});
      } else {
        boost::asio::co_spawn(ioc_, plainSession(std::move(sock)), [](std::exception_ptr) {});
      }
    }
  }

  boost::asio::awaitable<void> plainSession(tcp::socket sock) { co_await serve(sock); }

  boost::asio::awaitable<void> tlsSession(tcp::socket sock) {
    boost::asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl_);
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::use_awaitable);
    co_await serve(stream);
  }

  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buf, parser, boost::asio::use_awaitable);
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
        handler = handler_;
      }
      TestReply rep = handler(tr);
      if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
      if (rep.hang) {
        boost::asio::steady_timer forever(ioc_, std::chrono::hours(24));
        co_await forever.async_wait(boost::asio::use_awaitable);
      }
      std::string out = rep.raw ? *rep.raw : format(rep);
      co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                        boost::asio::use_awaitable);
      if (rep.close || !req.keep_alive()) co_return;
    }
  }

  static std::string format(const TestReply& r) {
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

  // A self-signed certificate for 127.0.0.1 and localhost; it is its own CA.
  void makeCertificate() {
    const TestCertificate cert = TestCertificate::generate("IP:127.0.0.1,DNS:localhost");
    caFile_ = cert.writeCertFile();
    ssl_.use_certificate_chain(boost::asio::buffer(cert.certPem));
    ssl_.use_private_key(boost::asio::buffer(cert.keyPem), boost::asio::ssl::context::pem);
  }

  mutable std::mutex mu_;  // guards handler_ and requests_
  Handler handler_;
  std::vector<TestRequest> requests_;

  const bool tls_;
  std::string caFile_;
  std::atomic<int> connections_{0};
  boost::asio::ssl::context ssl_;  // outlives ioc_, whose pending sessions use it
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

TestHttpServer::TestHttpServer(Handler handler, bool tls)
    : impl_(std::make_unique<Impl>(std::move(handler), tls)) {}
TestHttpServer::~TestHttpServer() = default;
std::string TestHttpServer::hostPort() const { return impl_->hostPort(); }
std::string TestHttpServer::url(const std::string& path) const { return impl_->url(path); }
const std::string& TestHttpServer::caFile() const { return impl_->caFile(); }
int TestHttpServer::connections() const { return impl_->connections(); }
std::vector<TestRequest> TestHttpServer::requests() const { return impl_->requests(); }
void TestHttpServer::setHandler(Handler h) { impl_->setHandler(std::move(h)); }

}  // namespace wdl::testing
