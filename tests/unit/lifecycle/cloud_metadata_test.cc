/*
 * Checks how the metadata address is chosen and that the real HTTP getter reaches it without using
 * a configured proxy. The address test changes the environment variable through scoped guards and
 * reads the setting back. The fetch test points the proxy variables at a dead port, gives a
 * PlatformCalls the address of a tiny local server, and then checks both the identifier stored in
 * Self and the request line the server saw.
 */
#include "lifecycle/cloud_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <thread>

#include "unit/lifecycle/fixture.h"

namespace wdl::lifecycle {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A one-shot plain HTTP server on the loopback address that records the request head.
class OneShotServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound before the thread starts, so
  // address() can be used as soon as the constructor returns.
  explicit OneShotServer(std::string reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply = std::move(reply)] {
          tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          // A failed accept ends the thread with request_ still empty.
          if (ec) return;
          asio::streambuf head;
          asio::read_until(socket, head, "\r\n\r\n", ec);
          request_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
          asio::write(socket, asio::buffer(reply), ec);
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }) {}
  ~OneShotServer() {
    acceptor_.close();
    // The thread uses the other members through this, so it has to end before they are destroyed.
    thread_.join();
  }

  std::string address() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // REQUIRES: the exchange is over.
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string request_;  // written by the server thread before the reply goes out
  // Declared last so that the members its body uses are constructed before it starts.
  std::thread thread_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object. A null value removes the
  // variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MetadataAddressTest, EnvironmentOverridesTheLinkLocalDefault) {
  {
    ScopedEnv unset(kMetadataAddressVariable, nullptr);
    EXPECT_EQ(metadataAddressSetting(), "http://169.254.169.254");
  }
  {
    // An empty value counts as no setting, so the default applies here too.
    ScopedEnv empty(kMetadataAddressVariable, "");
    EXPECT_EQ(metadataAddressSetting(), "http://169.254.169.254");
  }
  ScopedEnv set(kMetadataAddressVariable, "http://127.0.0.1:8775");
  EXPECT_EQ(metadataAddressSetting(), "http://127.0.0.1:8775");
}

TEST_F(LifecycleTest, MetadataIsFetchedDirectlyEvenWhenAProxyIsConfigured) {
  // Nothing listens on the discard port: a request sent through the proxy would fail.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upperProxy("HTTP_PROXY", "http://127.0.0.1:9");
  // The body is 18 characters long, two for "i-" and sixteen digits, which must agree with
  // Content-Length.
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\ni-0123456789abcdef");
  Self direct;
  // The instance needs a cloud link; without one no metadata request is made.
  direct.setInstance(instanceOn("1"));
  PlatformCalls realCalls(
      PlatformCallsDeps{client, &direct, kVersion, server.address(), metadataHttpGet()});
  Error err = realCalls.populateCloudResourceUid();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(direct.cloudResourceUid(), "i-0123456789abcdef");
  // A request sent through a proxy would name the full URL after GET, so a bare path also shows
  // that the connection was direct. Reading the head is in order here, since the client already
  // has the reply and the server stores the head before replying.
  EXPECT_THAT(server.request(),
              ::testing::StartsWith("GET /latest/meta-data/instance-id HTTP/1.1"));
}

}  // namespace
}  // namespace wdl::lifecycle
