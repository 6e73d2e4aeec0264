#include "net/ws_proxy_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <limits>
#include <thread>

#include "base/io.h"
#include "unit/net/ws_test_server.h"
#include "unit/net/ws_tinyproxy.h"

namespace wdl::net {
namespace {

using testing::TinyProxy;
using testing::WSTestServer;

Url proxyUrl(const std::string& text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url.ok()) << text;
  return *url;
}

WSDialResult dialVia(std::optional<Url> proxy, const std::string& url) {
  return createWSDialer(wsProxyDialer(std::move(proxy)), systemClock())->Dial(url, {});
}

// Proves the tunnel carries a whole WebSocket exchange.
void expectEcho(WSTestServer& server, WSDialResult& dialed) {
  ASSERT_TRUE(dialed.error.ok()) << dialed.error.message();
  auto session = server.waitSession(server.sessionCount() == 0 ? 1 : server.sessionCount());
  ASSERT_TRUE(session);
  session->push("through the proxy");
  auto msg = dialed.conn->NextReader();
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(ReadLimited(*msg->content, 1 << 20).bytes, "through the proxy");
}

class WSProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TinyProxy::binary().empty())
      FAIL() << "tinyproxy is not installed; ./run setup installs it";
  }
};

TEST_F(WSProxyTest, TunnelsThroughTinyproxyWithoutCredentials) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  WSTestServer server({});
  auto dialed = dialVia(proxyUrl("http://127.0.0.1:" + std::to_string(proxy.port())),
                        "ws://" + server.hostPort() + "/router/connect");
  expectEcho(server, dialed);
  EXPECT_NE(proxy.log().find("CONNECT " + server.hostPort()), std::string::npos) << proxy.log();
}

TEST_F(WSProxyTest, TlsIsNegotiatedThroughTheTunnelWithBasicCredentials) {
  TinyProxy proxy("agent", "s3cret");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  WSTestServer server({.tls = true});
  std::string cert = server.certificate().writeCertFile();
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto dialed = dialVia(proxyUrl("http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port())),
                        "wss://" + server.hostPort() + "/router/connect");
  ::unsetenv("SSL_CERT_FILE");
  expectEcho(server, dialed);
}

TEST_F(WSProxyTest, RefusalGivesTheReasonPhraseAlone) {
  TinyProxy proxy("agent", "s3cret");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  WSTestServer server({});
  std::string port = std::to_string(proxy.port());
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + port, "Proxy Authentication Required"},
                        // tinyproxy answers a wrong password with 401.
                        Case{"http://agent:wrong@127.0.0.1:" + port, "Unauthorized"}}) {
    auto dialed = dialVia(proxyUrl(c.url), "ws://" + server.hostPort() + "/router/connect");
    EXPECT_EQ(dialed.error.message(), c.error) << c.url;
    EXPECT_FALSE(dialed.conn);
  }
  EXPECT_EQ(server.sessionCount(), 0u);
}

TEST_F(WSProxyTest, UnreachableProxyIsNamed) {
  auto dialed = dialVia(proxyUrl("http://127.0.0.1:1"), "ws://localhost:9/router/connect");
  EXPECT_EQ(dialed.error.message().rfind("wss: error connecting to proxy 127.0.0.1:1: dial tcp", 0),
            0u)
      << dialed.error.message();
}

// A one-shot proxy that records the CONNECT request and answers with a fixed reply.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
      request_ = got;
      boost::asio::write(socket, boost::asio::buffer(reply_), ec);
    });
  }
  ~ScriptedProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& userInfo = "") const {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string request() {
    thread_.join();
    return request_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

TEST(WSProxyDialerTest, ConnectRequestCarriesTheTargetAndBasicCredentials) {
  struct Case {
    std::string userInfo;
    std::string authLine;  // empty: no Proxy-Authorization at all
  };
  for (const Case& c : {Case{"", ""}, Case{"u:p@", "Proxy-Authorization: Basic dTpw\r\n"},
                        Case{"user@", "Proxy-Authorization: Basic dXNlcjo=\r\n"}}) {
    ScriptedProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    auto dialed =
        dialVia(proxyUrl(proxy.url(c.userInfo)), "wss://router.example:8443/router/connect");
    EXPECT_EQ(dialed.error.message(), "Forbidden");
    std::string req = proxy.request();
    EXPECT_EQ(req.rfind("CONNECT router.example:8443 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Host: router.example:8443\r\n"), std::string::npos) << req;
    if (c.authLine.empty()) {
      EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
    } else {
      EXPECT_NE(req.find(c.authLine), std::string::npos) << req;
    }
  }
}

TEST(WSProxyDialerTest, BadProxyRepliesFailTheDial) {
  struct Case {
    std::string reply;
    std::string error;
  };
  for (const Case& c : {
           Case{"HTTP/1.1 502 \r\n\r\n", "Bad Gateway"},
           Case{"HTTP/1.1 555 \r\n\r\n", "proxy refused CONNECT with status 555"},
           Case{"HTTP/1.1 200 OK\r\n", "unexpected EOF"},  // cut short
           Case{"garbage\r\n\r\n", "malformed HTTP response from proxy: bad version"},
           Case{"HTTP/1.1 200 OK\r\n\r\nearly", "proxy sent data after its CONNECT response"},
       }) {
    ScriptedProxy proxy(c.reply);
    auto dialed = dialVia(proxyUrl(proxy.url()), "ws://router.example:80/router/connect");
    EXPECT_EQ(dialed.error.message(), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace wdl::net
