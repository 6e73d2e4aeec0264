#include "unit/net/ws_test_server.h"

#include "unit/net/ws_test_session.h"

namespace wdl::testing {

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace

TestRequest testRequest(const http::request<http::string_body>& r) {
  TestRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& f : r) out.headers.emplace_back(f.name_string(), f.value());
  out.body = r.body();
  return out;
}

bool WSTestSession::waitReceived(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  wanted_ = n;
  bool ok = cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  wanted_ = 0;
  return ok;
}

std::vector<WSTestSession::Received> WSTestSession::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t WSTestSession::receivedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_.size();
}

void WSTestSession::clearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

bool WSTestSession::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool WSTestSession::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void WSTestSession::onMessage(bool text, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (record_) {
    received_.push_back({text, std::move(data)});
  } else {
    received_.push_back({text, {}});
  }
  // Only a waiter's goal is worth a wake-up: a benchmark waits for thousands of messages.
  if (received_.size() >= wanted_) cv_.notify_all();
}

void WSTestSession::onClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

WSTestServer::Impl::Impl(Options options)
    : options_(std::move(options)), acceptor_(ioc_), tls_(asio::ssl::context::tls_server) {
  if (options_.tls) {
    cert_ = TestCertificate::generate(options_.certNames);
    tls_.use_certificate_chain(asio::buffer(cert_.certPem));
    tls_.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { ioc_.run(); });
}

WSTestServer::Impl::~Impl() {
  asio::post(ioc_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : sessions_) s->closeNow();
  });
  thread_.join();
}

void WSTestServer::Impl::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    auto s = options_.tls ? newTlsSession(this, std::move(socket), tls_)
                          : newPlainSession(this, std::move(socket));
    sessions_.push_back(s);
    s->run();
    accept();
  });
}

void WSTestServer::Impl::recordHandshake(TestRequest r) {
  std::lock_guard<std::mutex> lock(mu_);
  handshakes_.push_back(std::move(r));
  cv_.notify_all();
}

void WSTestServer::Impl::publish(std::shared_ptr<WSTestSession> s) {
  std::lock_guard<std::mutex> lock(mu_);
  accepted_.push_back(std::move(s));
  cv_.notify_all();
}

WSTestServer::WSTestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WSTestServer::~WSTestServer() = default;

int WSTestServer::port() const { return impl_->port_; }

const TestCertificate& WSTestServer::certificate() const { return impl_->cert_; }

std::shared_ptr<WSTestSession> WSTestServer::waitSession(size_t n,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  if (!impl_->cv_.wait_for(lock, timeout, [&] { return impl_->accepted_.size() >= n; })) {
    return nullptr;
  }
  return impl_->accepted_[n - 1];
}

size_t WSTestServer::sessionCount() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->accepted_.size();
}

std::vector<TestRequest> WSTestServer::handshakes() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->handshakes_;
}

bool WSTestServer::waitHandshakes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->handshakes_.size() >= n; });
}

}  // namespace wdl::testing
