/*
 * Runs the HTTP client against in-process test servers and checks both what the caller receives
 * and what the server saw. Each test scripts the server's replies with a lambda, sends through
 * mustSend when success is expected or through send itself when an error is wanted, and then reads
 * the body with readAll. The fixture clears proxy and certificate variables before each test,
 * because the environment is state that all tests in the process share. Connection counts on the
 * server show whether connections were reused, and recorded requests show the exact request target
 * and headers.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "net/timeout_client.h"
#include "unit/net/test_http_server.h"

namespace wdl::net {
namespace {

using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;
using testing::textReply;

// Proxy variables of the test environment must not leak into these tests; each test sets what it
// needs.
class HttpClientTest : public ::testing::Test {
 protected:
  // Tests that set a variable do not restore it, so clearing here also shields each test from the
  // one before it. SSL_CERT_FILE is on the list because TlsPeerIsVerified needs its first client
  // to have no reason to trust the test certificate.
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                          "NO_PROXY", "SSL_CERT_FILE"}) {
      ::unsetenv(v);
    }
  }
};

// Reads at most 64 MiB (64 << 20 bytes), far above the largest body served here. A read error is
// recorded without ending the test, and the bytes read up to then are still returned for
// comparison.
std::string readAll(HttpResponse& resp) {
  LimitedRead r = ReadLimited(*resp.body, 64 << 20);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  return r.bytes;
}

// Returns null after recording a failure, so callers check the pointer with ASSERT_TRUE before
// they use it. The ASSERT macros cannot be used inside, since they return without a value and this
// function has a result.
ResponsePtr mustSend(HttpClient& client, const std::string& method, const std::string& url,
                     const std::string& body = "") {
  Result<HttpRequest> req = newRequest(method, url, body);
  EXPECT_TRUE(req.ok());
  Result<ResponsePtr> resp = client.send(*req);
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  return resp.ok() ? std::move(resp).value() : nullptr;
}

TEST_F(HttpClientTest, StatusTextHeadersAndBody) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r = textReply(404, "Not Found", "nothing here");
    // Added in mixed case and looked up below as x-extra, which shows that response header names
    // ignore case.
    r.headers.emplace_back("X-Extra", "a");
    return r;
  });
  HttpClient client;
  ResponsePtr resp = mustSend(client, "GET", server.url("/missing"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusCode, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.get("x-extra"), "a");
  EXPECT_EQ(resp->headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(readAll(*resp), "nothing here");
}

// Checks the request from the server's side. Content-Length comes from the 5000-byte body rather
// than from the caller, while Accept, Expect and Accept-Encoding were not set and so must be
// absent.
TEST_F(HttpClientTest, SendsExactlyTheCallersHeadersAndBody) {
  TestHttpServer server([](const TestRequest&) { return textReply(204, "No Content", ""); });
  HttpClient client;
  Result<HttpRequest> req = newRequest("POST", server.url("/api/x"), std::string(5000, 'b'));
  req->headers.set("Content-Type", "text/plain");
  req->headers.set("X-API-VERSION", "1.5");
  Result<ResponsePtr> resp = client.send(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->status, "204 No Content");
  ASSERT_EQ(server.requests().size(), 1u);
  TestRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/x");
  EXPECT_EQ(seen.body, std::string(5000, 'b'));
  EXPECT_EQ(seen.header("Content-Length"), "5000");
  EXPECT_EQ(seen.header("X-API-VERSION"), "1.5");
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_FALSE(seen.hasHeader("Expect"));
  EXPECT_FALSE(seen.hasHeader("Accept-Encoding"));
}

TEST_F(HttpClientTest, ConnectionIsReusedForSequentialRequests) {
  TestHttpServer server([](const TestRequest&) { return textReply(200, "OK", "hi"); });
  HttpClient client;
  // Each body is read to its end and its response dropped before the next request starts, so one
  // connection can carry all three. Both ends count it: the server accepted one and the client
  // opened one.
  for (int i = 0; i < 3; ++i) {
    ResponsePtr resp = mustSend(client, "GET", server.url("/"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(readAll(*resp), "hi");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(HttpClientTest, LargeBodyIsStreamedWhole) {
  std::string big;
  // The text runs 0,1,2, and so on until it reaches 3 MiB. Since the numbers keep changing, a
  // lost, repeated or misplaced piece shows up in the final comparison, which a body of one
  // repeated letter could hide.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  TestHttpServer server([&](const TestRequest&) { return textReply(200, "OK", big); });
  HttpClient client;
  ResponsePtr resp = mustSend(client, "GET", server.url("/big"));
  ASSERT_TRUE(resp);
  // Reads smaller and larger than what arrives at once, so bytes go both straight into the
  // reader's buffer and through the client's own.
  const size_t sizes[] = {1000, 1, 200000, 16384, 65536, 7};
  // As large as the biggest entry in sizes, so no read can run past its end.
  std::vector<char> buf(200000);
  std::string got;
  // Cycles through the six sizes until a read returns 0, which marks the end of the body. A read
  // may return less than was asked for, so only *n bytes are appended.
  for (size_t i = 0;; ++i) {
    Result<size_t> n = resp->body->read(buf.data(), sizes[i % std::size(sizes)]);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, big);
}

TEST_F(HttpClientTest, DroppingAnUnreadBodyLeavesTheClientUsable) {
  std::string big(2 * 1024 * 1024, 'z');
  TestHttpServer server([&](const TestRequest& r) {
    return textReply(200, "OK", r.target == "/big" ? big : "small");
  });
  HttpClient client;
  // Destroys the response while its 2 MiB body is still unread. The next call must then get
  // "small" and none of the leftover bytes; whether it uses a new connection is left open.
  mustSend(client, "GET", server.url("/big")).reset();
  ResponsePtr resp = mustSend(client, "GET", server.url("/small"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "small");
}

// The Location value /new has no host, so it must be resolved against the URL of the request. A
// redirect status without Location gives nothing to follow, so that reply reaches the caller with
// its own status and body.
TEST_F(HttpClientTest, RedirectsAreFollowedAndABareRedirectIsReturned) {
  TestHttpServer server([](const TestRequest& r) {
    if (r.target == "/old") {
      TestReply rep = textReply(302, "Found", "moved");
      rep.headers.emplace_back("Location", "/new");
      return rep;
    }
    if (r.target == "/bare") return textReply(301, "Moved Permanently", "no location");
    return textReply(200, "OK", "new place");
  });
  HttpClient client;
  ResponsePtr followed = mustSend(client, "GET", server.url("/old"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->statusCode, 200);
  EXPECT_EQ(readAll(*followed), "new place");

  ResponsePtr bare = mustSend(client, "GET", server.url("/bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, "301 Moved Permanently");
  EXPECT_EQ(readAll(*bare), "no location");
}

// The first Location lacks the closing bracket of its IPv6 host. The second points back to the
// requested path, and as the server answers every request alike, following it would never end; the
// client has to give up with an error.
TEST_F(HttpClientTest, BadRedirectsAreTransportErrors) {
  const struct {
    const char* name;
    const char* location;
  } cases[] = {
      {"unparsable Location", "http://[::1"},
      {"redirect loop", "/again"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&c](const TestRequest&) {
      TestReply rep = textReply(302, "Found", "");
      rep.headers.emplace_back("Location", c.location);
      return rep;
    });
    HttpClient client;
    Result<ResponsePtr> resp = client.send(*newRequest("GET", server.url("/again")));
    ASSERT_FALSE(resp.ok()) << c.name;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // message starts with this prefix. The method appears as "Get", not "GET".
    EXPECT_EQ(resp.error().message().rfind("Get \"" + server.url("/again") + "\": ", 0), 0u)
        << c.name << ": " << resp.error().message();
  }
}

TEST_F(HttpClientTest, TransportErrorsNameMethodAndUrl) {
  int port;
  {
    // Lives only for this block, to obtain a port that was just in use. Once it is destroyed,
    // connecting to that port should fail.
    TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    port = std::stoi(gone.hostPort().substr(10));
  }
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Result<ResponsePtr> resp = client.send(*newRequest("POST", url, "b"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("Post \"" + url + "\": ", 0), 0u)
      << resp.error().message();
  // A failed connection must stay distinguishable from an expired time limit.
  EXPECT_FALSE(resp.error().timedOut());
}

TEST_F(HttpClientTest, OverallTimeOutIsReportedAsTimeOut) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // The reply is held back, which leaves the client's own 200 ms limit to end the call.
    r.hang = true;
    return r;
  });
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  HttpClient client(opts);
  Result<ResponsePtr> resp = client.send(*newRequest("GET", server.url("/")));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().timedOut()) << resp.error().message();
}

TEST_F(HttpClientTest, MalformedReplyIsATransportError) {
  TestHttpServer server([](const TestRequest&) {
    TestReply r;
    // Sent in place of a formatted reply. The line has no HTTP version or status code, so it
    // cannot be taken for a status line.
    r.raw = "this is not http\r\n\r\n";
    r.close = true;
    return r;
  });
  HttpClient client;
  Result<ResponsePtr> resp = client.send(*newRequest("GET", server.url("/")));
  ASSERT_FALSE(resp.ok()) << "a reply that is not HTTP must not reach the caller as a response";
  const std::string& text = resp.error().message();
  std::string prefix = "Get \"" + server.url("/") + "\": ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size()) << "the error says what was wrong";
  EXPECT_FALSE(resp.error().timedOut()) << text;
}

TEST_F(HttpClientTest, TlsPeerIsVerified) {
  TestHttpServer server([](const TestRequest&) { return textReply(200, "OK", "secure"); }, true);
  {
    // Runs before SSL_CERT_FILE is set further down. With neither source naming the server's
    // certificate authority, the handshake has to fail.
    HttpClient untrusting;
    Result<ResponsePtr> resp = untrusting.send(*newRequest("GET", server.url("/")));
    EXPECT_FALSE(resp.ok());
  }
  HttpClientOptions opts;
  opts.caFile = server.caFile();
  HttpClient trusting(opts);
  ResponsePtr resp = mustSend(trusting, "GET", server.url("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "secure");

  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  // Has default options and is built after the variable is set, so the environment is the only
  // source of its trust in this server.
  HttpClient fromEnvironment;
  resp = mustSend(fromEnvironment, "GET", server.url("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "secure");
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironmentPerScheme) {
  TestHttpServer proxy([](const TestRequest&) { return textReply(200, "OK", "via proxy"); });
  TestHttpServer direct([](const TestRequest&) { return textReply(200, "OK", "direct"); }, true);
  HttpClientOptions opts;
  opts.caFile = direct.caFile();
  HttpClient client(opts);

  ::setenv("http_proxy", proxy.hostPort().c_str(), 1);  // no scheme: http assumed
  // Names under .invalid are reserved and do not resolve, so a reply can only have come through
  // the proxy. The variable was set after the client was built, which means that the environment
  // is not fixed at construction.
  ResponsePtr resp = mustSend(client, "GET", "http://platform.invalid/api/x");
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy receives the absolute URL as request target, where an origin server would see just
  // /api/x.
  EXPECT_EQ(proxy.requests()[0].target, "http://platform.invalid/api/x");

  // The http variable does not apply to https URLs.
  resp = mustSend(client, "GET", direct.url("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "direct");

  ::setenv("no_proxy", "platform.invalid", 1);
  Result<ResponsePtr> bypassed = client.send(*newRequest("GET", "http://platform.invalid/api/x"));
  EXPECT_FALSE(bypassed.ok());  // went direct, and the name does not resolve
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A proxy the caller names wins over the environment, carries its credentials as Basic and
// leaves the hosts of its no-proxy list alone.
TEST_F(HttpClientTest, NamedProxyReplacesTheEnvironment) {
  TestHttpServer proxy([](const TestRequest&) { return textReply(200, "OK", "via proxy"); });
  TestHttpServer direct([](const TestRequest&) { return textReply(200, "OK", "direct"); });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "platform.invalid", 1);
  // The environment names a proxy on port 1, which is expected to be dead, and exempts
  // platform.invalid. A "via proxy" reply below therefore shows that both variables were
  // overridden.
  HttpClient client;
  // The user part is percent-encoded so that its own colon is not taken for the separator: us%3Aer
  // decodes to us:er and p%40ss to p@ss. The second member is the no-proxy list.
  client.setProxy(
      ProxySetting{*parseUrl("http://us%3Aer:p%40ss@" + proxy.hostPort()), "127.0.0.1"});

  ResponsePtr resp = mustSend(client, "GET", "http://platform.invalid/api/x");
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://platform.invalid/api/x");
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"),
            "Basic dXM6ZXI6cEBzcw==");  // us:er:p@ss

  resp = mustSend(client, "GET", direct.url("/"));  // 127.0.0.1 is on the no-proxy list
  ASSERT_TRUE(resp);
  EXPECT_EQ(readAll(*resp), "direct");

  client.setProxy(std::nullopt);  // back to the environment, whose proxy is dead
  // Uses another host because no_proxy still exempts platform.invalid. The unchanged request count
  // confirms that the named proxy is no longer asked.
  EXPECT_FALSE(client.send(*newRequest("GET", "http://elsewhere.invalid/")).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentCallersShareTheClient) {
  TestHttpServer server([](const TestRequest& r) { return textReply(200, "OK", r.target); });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each path is unique, such as /t3/7, and the server echoes it as the body. A reply handed
        // to the wrong thread would therefore not be counted as good.
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Result<ResponsePtr> resp = client.send(*newRequest("GET", server.url(path)));
        if (resp.ok() && ReadLimited(*(*resp)->body, 1000).bytes == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 60);
  // Six threads have at most six requests in flight, so 60 requests over no more than 8
  // connections means that connections are shared and reused.
  EXPECT_LE(server.connections(), 8);
}

TEST_F(HttpClientTest, TimeoutClientNeverUsesAProxyAndConnectsAfresh) {
  TestHttpServer server([](const TestRequest&) { return textReply(200, "OK", "metadata"); });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // Both spellings of the variable point to port 1, so each successful request must have ignored
  // them.
  auto client = NewTimeoutClient(std::chrono::seconds(3), std::chrono::seconds(15));
  for (int i = 0; i < 2; ++i) {
    ResponsePtr resp = mustSend(*client, "GET", server.url("/latest"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(readAll(*resp), "metadata");
  }
  // One connection for each request, unlike HttpClient, which serves sequential requests over one.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, TimeoutClientDeadlineCountsFromConnecting) {
  TestHttpServer server([](const TestRequest& r) {
    TestReply rep = textReply(200, "OK", "late");
    rep.hang = r.target == "/hang";
    return rep;
  });
  // The second duration is the one under test: at 300 ms it expires well before the 3 seconds of
  // the first.
  auto client = NewTimeoutClient(std::chrono::seconds(3), std::chrono::milliseconds(300));
  Result<ResponsePtr> resp = client->send(*newRequest("GET", server.url("/hang")));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().timedOut()) << resp.error().message();
  // The expired deadline belongs to the earlier request alone; the same client then completes
  // another.
  EXPECT_TRUE(client->send(*newRequest("GET", server.url("/ok"))).ok());
}

}  // namespace
}  // namespace wdl::net
