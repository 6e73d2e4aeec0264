#include "net/ws_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "base/io.h"
#include "net/ws_proxy_dialer.h"
#include "support/eventually.h"
#include "unit/net/ws_test_server.h"

namespace wdl::net {
namespace {

using std::chrono::milliseconds;
using testing::WSTestServer;
using wdl::testing::eventually;

// Runs a test body with SSL_CERT_FILE set, restoring the previous value.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string readAll(Reader& r) {
  auto got = ReadLimited(r, std::numeric_limits<size_t>::max());
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  return got.bytes;
}

class WSDialerTest : public ::testing::Test {
 protected:
  WSDialResult dial(const std::string& url, Headers headers = {}) {
    return createWSDialer(wsProxyDialer(std::nullopt), systemClock())->Dial(url, headers);
  }
  std::string urlOf(const WSTestServer& server, bool tls) {
    return std::string(tls ? "wss" : "ws") + "://" + server.hostPort() + "/router/connect";
  }
};

TEST_F(WSDialerTest, ExchangesTextAndBinaryMessagesWithTheHandshakeHeaders) {
  WSTestServer server({});
  Headers headers;
  headers.set("Origin", "Trellum");
  headers.set("User-Agent", "Wendrelmo/1.2");
  headers.set("X-API-VERSION", "2.0");
  auto dialed = dial(urlOf(server, false), headers);
  ASSERT_TRUE(dialed.error.ok()) << dialed.error.message();
  ASSERT_TRUE(server.waitHandshakes(1));
  auto req = server.handshakes()[0];
  EXPECT_EQ(req.target, "/router/connect");
  EXPECT_EQ(req.header("Host"), server.hostPort());
  EXPECT_EQ(req.header("Origin"), "Trellum");
  EXPECT_EQ(req.header("User-Agent"), "Wendrelmo/1.2");  // replaces the library's own
  EXPECT_EQ(req.header("X-API-VERSION"), "2.0");

  auto session = server.waitSession(1);
  ASSERT_TRUE(session);
  session->push("hello");
  session->push(std::string("\x00\x01", 2), false);
  auto first = dialed.conn->NextReader();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->frameType, kWSTextMessage);
  EXPECT_EQ(readAll(*first->content), "hello");
  auto second = dialed.conn->NextReader();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->frameType, kWSBinaryMessage);
  EXPECT_EQ(readAll(*second->content), std::string("\x00\x01", 2));

  EXPECT_TRUE(dialed.conn->WriteMessage(kWSTextMessage, "{\"ack\":\"1\"}").ok());
  ASSERT_TRUE(session->waitReceived(1));
  EXPECT_EQ(session->received()[0].data, "{\"ack\":\"1\"}");
  EXPECT_TRUE(session->received()[0].text);
}

TEST_F(WSDialerTest, TlsTrustsTheCertificateFileOnTopOfTheSystemStore) {
  WSTestServer server({.tls = true});
  {
    auto refused = dial(urlOf(server, true));
    ASSERT_FALSE(refused.error.ok());
    EXPECT_NE(refused.error.message().find("certificate verify failed"), std::string::npos)
        << refused.error.message();
  }
  ScopedCertFile trust(server.certificate().writeCertFile());
  auto dialed = dial(urlOf(server, true));
  ASSERT_TRUE(dialed.error.ok()) << dialed.error.message();
  server.waitSession(1)->push("over tls");
  auto msg = dialed.conn->NextReader();
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(readAll(*msg->content), "over tls");
}

TEST_F(WSDialerTest, TlsChecksTheHostName) {
  WSTestServer server({.tls = true, .certNames = "DNS:router.example"});
  ScopedCertFile trust(server.certificate().writeCertFile());
  auto dialed = dial(urlOf(server, true));
  ASSERT_FALSE(dialed.error.ok());
  EXPECT_NE(dialed.error.message().find("tls:"), std::string::npos) << dialed.error.message();
}

TEST_F(WSDialerTest, RefusedHandshakeGivesTheResponse) {
  WSTestServer server({.refuseStatus = 403, .refuseBody = "no router for you"});
  auto dialed = dial(urlOf(server, false));
  EXPECT_EQ(dialed.error.message(), "websocket: bad handshake");
  EXPECT_FALSE(dialed.conn);
  ASSERT_TRUE(dialed.response);
  EXPECT_EQ(dialed.response->statusCode, 403);
  EXPECT_EQ(dialed.response->status, "403 Forbidden");
  EXPECT_EQ(readAll(*dialed.response->body), "no router for you");
}

TEST_F(WSDialerTest, DialFailuresNameTheAddress) {
  auto dialed = dial("ws://127.0.0.1:1/router/connect");
  EXPECT_EQ(dialed.error.message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u)
      << dialed.error.message();
  EXPECT_FALSE(dialed.response);
  EXPECT_EQ(dial("http://localhost/x").error.message(), "malformed ws or wss URL");
}

TEST_F(WSDialerTest, ReadLimitBoundsOneMessage) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  dialed.conn->SetReadLimit(1000);
  auto session = server.waitSession(1);
  session->push(std::string(1000, 'a'));
  session->push(std::string(1001, 'b'));
  auto fits = dialed.conn->NextReader();
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(readAll(*fits->content).size(), 1000u);
  auto tooBig = dialed.conn->NextReader();
  Error err = tooBig.ok() ? ReadLimited(*tooBig->content, 1 << 20).error : tooBig.error();
  EXPECT_EQ(err.message(), "websocket: read limit exceeded");
}

TEST_F(WSDialerTest, LargeMessageArrivesWholeAcrossManyReads) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  server.waitSession(1)->push(big);
  server.waitSession(1)->push("next");
  auto msg = dialed.conn->NextReader();
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(readAll(*msg->content), big);
  auto next = dialed.conn->NextReader();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(readAll(*next->content), "next");
}

TEST_F(WSDialerTest, UnreadRestOfAMessageIsSkipped) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  server.waitSession(1)->push(std::string(500000, 'q'));
  server.waitSession(1)->push("second");
  auto first = dialed.conn->NextReader();
  ASSERT_TRUE(first.ok());
  char buf[10];
  ASSERT_TRUE(first->content->read(buf, sizeof buf).ok());
  auto second = dialed.conn->NextReader();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(readAll(*second->content), "second");
}

TEST_F(WSDialerTest, PingGoesOutWhileADataWriteIsInFlightAndPongsReachTheHandler) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  auto conn = dialed.conn;
  auto session = server.waitSession(1);

  std::atomic<int> pongs{0};
  conn->SetPongHandler([&](std::string_view) { ++pongs; });
  std::thread reader([&] { (void)conn->NextReader(); });  // pongs are seen while reading

  std::string big(40 * 1024 * 1024, 'z');
  std::atomic<bool> writeDone{false};
  Error writeErr;
  std::thread writer([&] {
    writeErr = conn->WriteMessage(kWSTextMessage, big);
    writeDone = true;
  });
  Error pingErr;
  int sentWhileWriting = 0;
  for (int i = 0; i < 3; ++i) {
    bool during = !writeDone;
    pingErr =
        conn->WriteControl(kWSPingMessage, "", systemClock().now() + std::chrono::seconds(20));
    if (pingErr) break;
    if (during) ++sentWhileWriting;
  }
  writer.join();
  EXPECT_TRUE(pingErr.ok()) << pingErr.message();
  EXPECT_TRUE(writeErr.ok()) << writeErr.message();
  EXPECT_GE(sentWhileWriting, 1);
  ASSERT_TRUE(session->waitReceived(1));
  EXPECT_EQ(session->received()[0].data.size(), big.size());
  EXPECT_EQ(session->received()[0].data, big);
  EXPECT_TRUE(eventually([&] { return pongs >= 3; }));
  EXPECT_EQ(pongs.load(), 3);
  EXPECT_EQ(session->pings(), 3);
  EXPECT_TRUE(conn->Close().ok());
  reader.join();
}

TEST_F(WSDialerTest, CloseEndsAPendingReadAndLaterWrites) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  auto conn = dialed.conn;
  // Pongs reach the handler only while a read is in progress: one proves the read is pending.
  std::atomic<bool> reading{false};
  conn->SetPongHandler([&](std::string_view) { reading = true; });
  Error readErr;
  std::thread reader([&] {
    auto r = conn->NextReader();
    readErr = r.ok() ? Error() : r.error();
  });
  EXPECT_TRUE(eventually([&] {
    Error ping =
        conn->WriteControl(kWSPingMessage, "", systemClock().now() + std::chrono::seconds(5));
    EXPECT_TRUE(ping.ok()) << ping.message();
    return reading.load();
  })) << "the read never became pending";
  EXPECT_TRUE(conn->Close().ok());
  reader.join();
  EXPECT_EQ(readErr.message(), "use of closed network connection");
  EXPECT_EQ(conn->WriteMessage(kWSTextMessage, "x").message(), "use of closed network connection");
  EXPECT_TRUE(conn->Close().ok());  // idempotent
  EXPECT_TRUE(server.waitSession(1)->waitClosed());
}

TEST_F(WSDialerTest, PeerDropAndCloseFramesEndTheRead) {
  WSTestServer server({});
  auto dropped = dial(urlOf(server, false));
  ASSERT_TRUE(dropped.error.ok());
  server.waitSession(1)->drop();
  EXPECT_FALSE(dropped.conn->NextReader().ok());

  auto closing = dial(urlOf(server, false));
  ASSERT_TRUE(closing.error.ok());
  auto session = server.waitSession(2);
  EXPECT_TRUE(
      closing.conn->WriteControl(kWSCloseMessage, "", systemClock().now() + std::chrono::seconds(1))
          .ok());
  EXPECT_TRUE(session->waitClosed());
}

TEST_F(WSDialerTest, ReadDeadlineBreaksTheConnection) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  dialed.conn->SetReadDeadline(systemClock().now() + milliseconds(100));
  auto r = dialed.conn->NextReader();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  dialed.conn->SetReadDeadline(std::nullopt);
  EXPECT_FALSE(dialed.conn->NextReader().ok());
}

}  // namespace
}  // namespace wdl::net

namespace wdl::net {
namespace {

// Something a task on the connection's thread reports, for the test thread to wait on.
template <class T>
class Reported {
 public:
  void set(T value) { promise_.set_value(std::move(value)); }
  std::optional<T> wait() {
    if (future_.wait_for(wdl::testing::kTestPatience) != std::future_status::ready) return {};
    return future_.get();
  }

 private:
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
};

TEST_F(WSDialerTest, TimersWriteControlFramesAndCloseOnTheConnectionsThread) {
  WSTestServer server({});
  auto dialed = dial(urlOf(server, false));
  ASSERT_TRUE(dialed.error.ok());
  std::shared_ptr<WSConnection> conn = dialed.conn;
  auto session = server.waitSession(1);
  Reported<bool> ponged;
  std::atomic<bool> firstPong{true};
  conn->SetPongHandler([&](std::string_view) {
    if (firstPong.exchange(false)) ponged.set(true);
  });
  Error readErr;
  std::thread reader([&] {
    auto r = conn->NextReader();
    readErr = r.ok() ? Error() : r.error();
  });

  // A ping from a timer task, its result on the same thread; then a close from there, which must
  // not wait for the thread it runs on.
  Reported<Error> pinged;
  Reported<std::string> afterClose;
  Clock& clock = systemClock();
  conn->RunAt(clock.now(),
              [&] { conn->StartControl(kWSPingMessage, "", [&](Error err) { pinged.set(err); }); });
  auto ping = pinged.wait();
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->ok()) << ping->message();
  EXPECT_TRUE(ponged.wait().has_value());
  EXPECT_EQ(session->pings(), 1);

  // A timer far ahead must not keep the connection's thread from ending with it.
  conn->RunAt(clock.after(std::chrono::hours(1)), [] { ADD_FAILURE() << "ran after the end"; });
  conn->RunAt(clock.now() + milliseconds(20), [&] {
    (void)conn->Close();
    conn->StartControl(kWSPingMessage, "", [&](Error err) { afterClose.set(err.message()); });
  });
  auto closedErr = afterClose.wait();
  ASSERT_TRUE(closedErr.has_value()) << "the close on the connection's thread did not return";
  EXPECT_EQ(*closedErr, "use of closed network connection");
  reader.join();
  EXPECT_EQ(readErr.message(), "use of closed network connection");
  EXPECT_TRUE(session->waitClosed());
  conn.reset();
  dialed.conn.reset();  // joins the connection's thread with the hour-long timer pending
}

}  // namespace
}  // namespace wdl::net
