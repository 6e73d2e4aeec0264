// The router channel with the real Beast dialer against a loopback WebSocket server (and a real
// tinyproxy), in virtual time for its schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/json.h"
#include "pxclient/router_channel.h"
#include "unit/net/ws_test_server.h"
#include "unit/net/ws_tinyproxy.h"
#include "support/log_capture.h"
#include "unit/pxclient/router_test_support.h"

namespace wdl::pxclient {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;
using testing::TinyProxy;
using testing::WSTestServer;

// The channel runs on threads of its own over real sockets, while its schedule follows a manual
// clock. A test therefore polls in real time with eventually() or waitSession() for what the
// network does, and moves the clock with advanceUntil() for back-off and closing delays. The
// fields are public because the free function expectTimedOutConnects reads logs and clock.
class RouterChannelBeastTest : public ::testing::Test {
 protected:
  void start(WSTestServer& server, std::optional<net::Url> proxy = std::nullopt,
             std::chrono::milliseconds connectTimeout = {}) {
    if (server.certificate().certPem.empty()) {
      insecure = true;
    } else {
      // The variable must be set before the channel starts dialing, or the server's own
      // certificate would fail verification. TearDown unsets it so that the next test in this
      // process does not inherit it.
      certFile = server.certificate().writeCertFile();
      ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
    }
    startAt(server.hostPort(), std::move(proxy), connectTimeout);
  }

 public:
  void startAt(const std::string& host, std::optional<net::Url> proxy,
               std::chrono::milliseconds connectTimeout) {
    // The handler is in the table before the channel exists, as the channel gets a pointer to the
    // table and may dispatch as soon as it is started.
    dispatch["Request /agent_manager/ping"] = [this](const WSMessage& m) {
      ++handled;
      OrderedJson result = OrderedJson::object();
      result["json_class"] = "Pallix::OperationResult";
      result["data"] = OrderedJson::array({0, nullptr});
      (void)m.Reply(result);
    };
    RouterDeps deps;
    deps.clientLock = &clientLock;
    deps.clock = &clock;
    deps.setHeaders = [](net::Headers& h) {
      h.set("Authorization", "Bearer tok");
      // Differs on purpose from the 2.0 that the server must see, which shows that the channel
      // replaces the client's value.
      h.set("X-API-VERSION", "1.5");
      h.set("User-Agent", "Wendrelmo/10.0.0");
    };
    // Captured by value, because the callback is still called for later attempts, after startAt
    // has returned.
    deps.routerHost = [host] { return host; };
    deps.proxy = [proxy] { return proxy; };
    deps.authOK = [] { return true; };
    deps.agentId = [] { return std::string("px-instance-ff-cid"); };
    deps.dispatch = &dispatch;
    deps.connectTimeout = connectTimeout;
    channel = std::make_unique<RouterChannel>(std::move(deps));
    // Comes before StartWebsocket, since the first dial already picks the scheme.
    if (insecure) channel->SetInsecure();
    channel->StartWebsocket();
  }

  void TearDown() override {
    // A thread that waits in virtual time has nothing else to wake it, so the clock lets go before
    // the channel is shut down.
    clock.release();
    if (channel) channel->shutdown();
    channel.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  static std::string message(const std::string& uuid) {
    return R"({"uuid":")" + uuid +
           R"(","from":"rs","version":24,"type":"Request","path":"/agent_manager/ping","data":{}})";
  }

  testing::LogCapture logs;
  ManualClock clock;
  Mutex clientLock;
  WSDispatch dispatch;
  std::atomic<int> handled{0};
  bool insecure = false;
  std::string certFile;
  // Declared last and so destroyed first, ahead of the clock, lock and dispatch table it holds
  // pointers to.
  std::unique_ptr<RouterChannel> channel;
};

TEST_F(RouterChannelBeastTest, AcknowledgesAndRepliesOverTls) {
  WSTestServer server({.tls = true});
  start(server);
  auto session = server.waitSession(1);
  ASSERT_TRUE(session) << logs.text();
  auto req = server.handshakes()[0];
  EXPECT_EQ(req.target, "/router/connect");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("X-API-VERSION"), "2.0");
  EXPECT_EQ(req.header("Origin"), "Trellum");
  EXPECT_EQ(req.header("User-Agent"), "Wendrelmo/10.0.0");
  EXPECT_TRUE(logs.contains("Opening Websocket to wss://" + server.hostPort() + "/router/connect"));

  session->push(message("r1"));
  // Two frames come back for one request: the acknowledgement, written before the handler is
  // dispatched, and then the handler's reply. That order makes the indexes below stable.
  ASSERT_TRUE(session->waitReceived(2));
  auto got = session->received();
  EXPECT_EQ(got[0].data, R"({"ack":"r1"})");
  auto reply = Json::parse(got[1].data);
  EXPECT_EQ(reply["event"]["data"]["request_uuid"], "r1");
  EXPECT_EQ(reply["event"]["from"], "px-instance-ff-cid");
  EXPECT_TRUE(eventually([&] { return session->pings() >= 1; }));  // the first ping goes at once
  EXPECT_TRUE(channel->WSSelfCheck().ok());
}

TEST_F(RouterChannelBeastTest, AFrameThatIsNotTextEndsTheConnectionAndItReconnects) {
  WSTestServer server({});
  start(server);
  auto first = server.waitSession(1);
  ASSERT_TRUE(first);
  first->push(message("a1"));
  ASSERT_TRUE(first->waitReceived(2));  // the ack and the reply, so neither goes out on the next
  // The false argument sends a binary frame, which the channel reports as type 2.
  first->push("binary", false);
  ASSERT_TRUE(eventually([&] { return logs.contains("WS: invalid message type=2"); }));
  // Closed 5 s (virtual) after the read loop ended; the next connect 2 s after the first began.
  ASSERT_TRUE(clock.advanceUntil([&] { return server.sessionCount() == 2; }));
  // The new connection opens while the old one still waits for its delayed close: with the first
  // dial at 0 s, the second may come at 2 s and the close at 5 s.
  ASSERT_TRUE(clock.advanceUntil([&] { return first->closed(); }));
  EXPECT_TRUE(logs.contains("WS: closing"));
  auto second = server.waitSession(2);
  second->push(message("a2"));
  ASSERT_TRUE(second->waitReceived(1));
  EXPECT_EQ(second->received()[0].data, R"({"ack":"a2"})");
}

TEST_F(RouterChannelBeastTest, MessagesUpToOneHundredMebibytesAreRead) {
  WSTestServer server({});
  start(server);
  auto session = server.waitSession(1);
  ASSERT_TRUE(session);
  // Pads the JSON so that the whole message, not just its data, is exactly size bytes long. The
  // size must be at least that of head and tail together, or the subtraction wraps around.
  auto sized = [](const std::string& uuid, size_t size) {
    std::string head = R"({"uuid":")" + uuid + R"(","type":"Push","path":"/big","data":{"pad":")";
    std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  session->setRecord(false);
  // 100 * 1024 * 1024 bytes, so the limit itself is still accepted. No handler takes this path,
  // which leaves the acknowledgement as the one frame sent back.
  session->push(sized("just-fits", 104857600));
  // Generous limits: sanitizer builds take tens of seconds over 100 MiB.
  ASSERT_TRUE(eventually([&] { return logs.contains("WS: no handler for 'Push /big'"); }, 180s));
  // The details line follows the no-handler line.
  EXPECT_TRUE(eventually([&] { return logs.contains("... (104857600 bytes in all)"); }, 180s));
  // One byte over the limit makes the read fail before the uuid is known, so no acknowledgement
  // can follow.
  session->push(sized("one-too-many", 104857601));
  ASSERT_TRUE(eventually([&] { return logs.contains("read limit exceeded"); }, 180s));
  EXPECT_EQ(session->receivedCount(), 1u);  // the ack of the first only
}

// A listening socket that never accepts: the system completes the TCP handshake and nothing is
// ever said, as with a router or proxy that hangs.
class SilentListener {
 public:
  // The port stays zero in the bind address, which lets the system pick a free one. getsockname
  // then tells which it was.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The connect phase ends by its deadline, with a time-out that leaves the back-off as it is, and
// the next attempt follows.
void expectTimedOutConnects(RouterChannelBeastTest& t, const std::string& error) {
  // The clock is not moved here, so this first time-out has to come from the real-time connect
  // deadline. The second attempt below needs virtual time for its back-off.
  ASSERT_TRUE(eventually([&] { return t.logs.contains(error); }, 30s)) << t.logs.text();
  ASSERT_TRUE(t.clock.advanceUntil([&] { return t.logs.count(error) >= 2; })) << t.logs.text();
}

TEST_F(RouterChannelBeastTest, ARouterThatStaysSilentTimesOutAndIsRetried) {
  SilentListener silent;
  startAt(silent.hostPort(), std::nullopt, 200ms);
  // The TCP connect succeeds and the wait is for the TLS handshake, hence the "tls:" in the error.
  expectTimedOutConnects(*this, "WS connect: tls: i/o timeout -- ");
}

TEST_F(RouterChannelBeastTest, AProxyThatStaysSilentTimesOutAndIsRetried) {
  SilentListener silent;
  WSTestServer server({.tls = true});
  start(server, *net::parseUrl("http://" + silent.hostPort()), 200ms);
  // Here the wait is for the proxy's answer, before TLS begins, so the error lacks the "tls:" of
  // the direct case.
  expectTimedOutConnects(*this, "WS connect: i/o timeout -- ");
}

TEST_F(RouterChannelBeastTest, ProxyRefusalIsRetriedOnTheBackOffSchedule) {
  if (TinyProxy::binary().empty()) FAIL() << "tinyproxy is not installed; ./run setup installs it";
  TinyProxy proxy("agent", "pw");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  WSTestServer server({.tls = true});
  // The URL carries no credentials although the proxy asks for them, which provokes the refusal.
  auto url = net::parseUrl("http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(url.ok());
  start(server, *url);
  ASSERT_TRUE(
      eventually([&] { return logs.contains("WS connect: Proxy Authentication Required -- \n"); }));
  ASSERT_TRUE(clock.advanceUntil(
      [&] { return logs.count("WS connect: Proxy Authentication Required") >= 2; }));
  // The refusal comes before a tunnel exists, so the server behind the proxy sees no session.
  EXPECT_EQ(server.sessionCount(), 0u);
}

TEST_F(RouterChannelBeastTest, TunnelsThroughAProxyWithCredentials) {
  if (TinyProxy::binary().empty()) FAIL() << "tinyproxy is not installed; ./run setup installs it";
  TinyProxy proxy("agent", "pw");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  WSTestServer server({.tls = true});
  auto url = net::parseUrl("http://agent:pw@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(url.ok());
  start(server, *url);
  auto session = server.waitSession(1);
  ASSERT_TRUE(session) << logs.text();
  session->push(message("p1"));
  // Waiting for the reply as well as the acknowledgement shows that the tunnel keeps carrying
  // frames in both directions.
  ASSERT_TRUE(session->waitReceived(2));
  EXPECT_EQ(session->received()[0].data, R"({"ack":"p1"})");
}

}  // namespace
}  // namespace wdl::pxclient
