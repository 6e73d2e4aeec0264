#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "localapi/listener.h"
#include "net/http_client.h"
#include "support/log_capture.h"
#include "unit/net/test_http_server.h"

namespace wdl::localapi {
namespace {

using testing::TestReply;
using testing::TestRequest;

TEST(ListenAddress, OptionOverSavedValues) {
  struct Case {
    std::string option;
    std::string address;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 45000, true},  // the default keeps the saved port
      {"0.0.0.0:8080", "0.0.0.0", 8080, true},
      {"", "10.0.0.5", 45000, true},  // empty: the saved address and port unchanged
      {"127.0.0.1:abc", "127.0.0.1", 45000, true},
      {"127.0.0.1:99999", "127.0.0.1", 45000, true},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1:1:2", "", 0, false},
  };
  for (const auto& tc : cases) {
    Result<ListenAddress> got = listenAddress(tc.option, {"10.0.0.5", 45000});
    ASSERT_EQ(got.ok(), tc.ok) << tc.option;
    if (!tc.ok) {
      EXPECT_EQ(got.error().message(), "--listen requires <interface-ip>:<port> argument");
      continue;
    }
    EXPECT_EQ(got->address, tc.address) << tc.option;
    EXPECT_EQ(got->port, tc.port) << tc.option;
  }
}

// The proxy in front of a TLS peer playing the platform, called over real HTTP.
class LocalListenerTest : public ::testing::Test {
 protected:
  LocalListenerTest() : upstream_([this](const TestRequest& r) { return reply_(r); }, true) {
    makeProxy(clientOptions());
    apiHost_ = upstream_.hostPort();
  }

  net::HttpClientOptions clientOptions() {
    net::HttpClientOptions opts;
    opts.caFile = upstream_.caFile();
    opts.proxyFromEnvironment = false;
    return opts;
  }

  void makeProxy(net::HttpClientOptions opts) {
    LocalListenerDeps deps;
    deps.platform.setHeaders = [](net::Headers& h) {
      h.set("Authorization", "Bearer agent-token");
      h.set("X-API-VERSION", "1.5");
      h.set("User-Agent", "Wendrel/10");
    };
    deps.platform.apiHost = [this] { return apiHost_; };
    deps.platform.routerHost = [this] { return upstream_.hostPort(); };
    http_ = std::make_shared<net::HttpClient>(opts);
    deps.platform.http = http_;
    deps.clock = &clock_;
    proxy_ = std::make_unique<LocalListener>(std::move(deps));
  }

  // Where the listener listens, and its secret.
  struct ProxyAddress {
    int port = 0;
    std::string secret;
  };
  ProxyAddress start(net::HttpHandler local = {}, int port = 0) {
    EXPECT_TRUE(proxy_->start("127.0.0.1", port, std::move(local)));
    EXPECT_EQ(proxy_->address(), "127.0.0.1");
    return {proxy_->port(), proxy_->secret()};
  }

  struct Answer {
    int status = 0;
    std::string body;
    net::Headers headers;
  };
  Answer call(const ProxyAddress& at, std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    net::HttpClientOptions opts;
    opts.proxyFromEnvironment = false;
    net::HttpClient client(opts);
    auto req = net::newRequest(
        std::move(method), "http://127.0.0.1:" + std::to_string(at.port) + path, std::move(body));
    for (auto& [k, v] : headers) req->headers.add(k, v);
    auto res = client.send(*req);
    if (!res.ok()) return {0, res.error().message(), {}};
    return {(*res)->statusCode, ReadLimited(*(*res)->body, 1 << 20).bytes, (*res)->headers};
  }

  testing::LogCapture log_;
  FakeClock clock_;
  std::function<TestReply(const TestRequest&)> reply_ = [](const TestRequest&) {
    return testing::textReply(200, "OK", "from platform");
  };
  testing::TestHttpServer upstream_;
  std::string apiHost_;
  std::shared_ptr<net::HttpClient> http_;
  std::unique_ptr<LocalListener> proxy_;
};

TEST_F(LocalListenerTest, StartsWithAFreshSecretAndWaitsHalfASecond) {
  ProxyAddress at = start();
  EXPECT_GT(at.port, 0);
  EXPECT_EQ(at.secret.size(), 24u);
  EXPECT_EQ(at.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{std::chrono::milliseconds(500)});
  EXPECT_TRUE(log_.contains("Started proxy server on 127.0.0.1:" + std::to_string(at.port)));
}

TEST_F(LocalListenerTest, TakenPortGivesAnotherOne) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = taken.local_endpoint().port();
  ProxyAddress at = start({}, port);
  EXPECT_GT(at.port, 0);
  EXPECT_NE(at.port, port);
}

TEST_F(LocalListenerTest, SecretIsRequiredOnEveryPathButTheCollectdPrefix) {
  std::vector<std::string> reached;
  std::mutex mu;
  ProxyAddress at = start([&](net::ServerRequest& r, net::ResponseWriter& w) {
    std::lock_guard lock(mu);
    reached.push_back(r.path);
    w.writeHeader(204);
  });
  for (std::string path : {"/api/x", "/router/y", "/wdl/proc", "/other", "/wdl/metrova/collect"}) {
    Answer missing = call(at, "GET", path, {});
    EXPECT_EQ(missing.status, 401) << path;
    EXPECT_EQ(missing.body, "X-WDL-Secret is missing\n");
    Answer wrong = call(at, "GET", path, {{"X-WDL-Secret", at.secret.substr(1) + "0"}});
    EXPECT_EQ(wrong.status, 401) << path;
    EXPECT_EQ(wrong.body, "X-WDL-Secret is incorrect for authentication to Wendrel\n");
  }
  EXPECT_EQ(call(at, "GET", "/wdl/proc", {{"X-WDL-Secret", at.secret}}).status, 204);
  EXPECT_EQ(call(at, "POST", "/wdl/metrova/collectdv5", {}, "PUTVAL x").status, 204);
  EXPECT_EQ(reached, (std::vector<std::string>{"/wdl/proc", "/wdl/metrova/collectdv5"}));
  EXPECT_EQ(log_.count("HTTP proxy: "), 1u);  // the collectd post is not logged
  EXPECT_TRUE(log_.contains("HTTP proxy: GET /wdl/proc"));
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(LocalListenerTest, WithoutLocalHandlerOtherPathsAre404) {
  ProxyAddress at = start();
  Answer a = call(at, "GET", "/wdl/proc", {{"X-WDL-Secret", at.secret}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(
      log_.contains("HTTP proxy request path doesn't start with /api/ or /router/: /wdl/proc"));
}

// A request with a body goes through a handler thread; one without is relayed by the listener's
// I/O threads. Both leave and come back the same way.
TEST_F(LocalListenerTest, ForwardsWithTheAgentsCredentialsOnly) {
  reply_ = [](const TestRequest&) {
    TestReply r = testing::textReply(201, "Created", "made");
    r.headers.emplace_back("Set-Cookie", "session=platform");
    r.headers.emplace_back("Location", "/api/things/1");
    r.headers.emplace_back("Keep-Alive", "timeout=5");
    return r;
  };
  ProxyAddress at = start();
  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    std::string body = method == "POST" ? R"({"a":1})" : "";
    Answer a = call(at, method, "/api/things?x=%2F1",
                    {{"X-WDL-Secret", at.secret},
                     {"Authorization", "Bearer caller"},
                     {"Cookie", "caller=1"},
                     {"X-Forwarded-For", "10.0.0.1"},
                     {"Content-Type", "application/json"},
                     {"X-Custom", "kept"}},
                    body);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "made");
    EXPECT_EQ(a.headers.get("Location"), "/api/things/1");
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain");
    EXPECT_FALSE(a.headers.has("Set-Cookie"));
    EXPECT_FALSE(a.headers.has("Keep-Alive"));

    auto got = upstream_.requests();
    ASSERT_FALSE(got.empty());
    const TestRequest& sent = got.back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.target, "/api/things?x=%2F1");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("Authorization"), "Bearer agent-token");
    EXPECT_FALSE(sent.hasHeader("Cookie"));
    EXPECT_FALSE(sent.hasHeader("X-WDL-Secret"));
    EXPECT_EQ(sent.header("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
    EXPECT_EQ(sent.header("X-API-VERSION"), "1.5");
    EXPECT_EQ(sent.header("X-Custom"), "kept");
    EXPECT_EQ(sent.header("Host"), upstream_.hostPort());
  }
  Answer r = call(at, "GET", "/router/ping", {{"X-WDL-Secret", at.secret}});
  EXPECT_EQ(r.status, 201);
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].header("X-API-VERSION"), "2.0");
  EXPECT_EQ(got[2].header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(log_.count("HTTP proxy: "), 3u);
  EXPECT_TRUE(log_.contains("PROXY HTTP GET /router/ping -> 201 Created"));
  EXPECT_FALSE(log_.contains(at.secret));
  EXPECT_FALSE(log_.contains("agent-token"));
}

TEST_F(LocalListenerTest, RelayedRepliesKeepTheirFraming) {
  struct Case {
    std::string method;
    std::string raw;  // the platform's reply
    std::string body;
    std::string length;    // Content-Length the caller gets; empty: none
    std::string encoding;  // Transfer-Encoding the caller gets
  } cases[] = {
      {"GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "hello world", "", "chunked"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "0", ""},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "", "", ""},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", "5", ""},
  };
  ProxyAddress at = start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    reply_ = [&](const TestRequest&) {
      TestReply r;
      r.raw = tc.raw;
      return r;
    };
    Answer a = call(at, tc.method, "/api/stream", {{"X-WDL-Secret", at.secret}});
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.headers.get("Content-Length"), tc.length);
    EXPECT_EQ(a.headers.get("Transfer-Encoding"), tc.encoding);
    EXPECT_TRUE(a.headers.has("Date"));
  }
}

// Each call comes on a new connection; the listener deals them out to its two I/O threads in
// turn, and each thread keeps its own platform connection.
TEST_F(LocalListenerTest, RelayedRequestsReuseThePlatformConnectionAndReplaceAClosedOne) {
  ProxyAddress at = start();
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(call(at, "GET", "/api/x", {{"X-WDL-Secret", at.secret}}).body, "from platform");
  EXPECT_EQ(upstream_.connections(), 2);
  // The platform closes each kept connection without saying so: the next request on each
  // thread finds it closed and takes a new one, and the caller sees nothing of it.
  reply_ = [](const TestRequest&) {
    TestReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye";
    r.close = true;
    return r;
  };
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(call(at, "GET", "/api/x", {{"X-WDL-Secret", at.secret}}).body, "bye");
  reply_ = [](const TestRequest&) { return testing::textReply(200, "OK", "again"); };
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(call(at, "GET", "/api/x", {{"X-WDL-Secret", at.secret}}).body, "again");
  EXPECT_EQ(upstream_.connections(), 4);
  EXPECT_EQ(upstream_.requests().size(), 8u);
  EXPECT_EQ(log_.count("- retrying"), 0u);
}

TEST_F(LocalListenerTest, ARelayedRequestTheAgentsProxyWouldCarryGoesThroughIt) {
  net::ProxySetting nowhere;
  nowhere.url = *net::parseUrl("http://127.0.0.1:1");
  http_->setProxy(nowhere);
  ProxyAddress at = start();
  Answer a = call(at, "GET", "/api/x", {{"X-WDL-Secret", at.secret}});
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_EQ(log_.count("- retrying"), 6u);
}

TEST_F(LocalListenerTest, APlatformCertificateFromAnotherAuthorityIsRefused) {
  testing::TestHttpServer other([](const TestRequest&) { return TestReply{}; }, true);
  net::HttpClientOptions opts = clientOptions();
  opts.caFile = other.caFile();
  makeProxy(opts);
  ProxyAddress at = start();
  EXPECT_EQ(call(at, "GET", "/api/x", {{"X-WDL-Secret", at.secret}}).status, 500);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(LocalListenerTest, ARelayedRequestThatGetsNoReplyInTimeIsSentAgain) {
  net::HttpClientOptions opts = clientOptions();
  opts.timeout = std::chrono::milliseconds(300);
  makeProxy(opts);
  std::atomic<int> seen{0};
  reply_ = [&](const TestRequest&) {
    TestReply r = testing::textReply(200, "OK", "late but here");
    r.hang = seen++ == 0;
    return r;
  };
  ProxyAddress at = start();
  Answer a = call(at, "GET", "/api/slow", {{"X-WDL-Secret", at.secret}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "late but here");
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(log_.count("- retrying"), 1u);
  EXPECT_TRUE(log_.contains("/api/slow\": i/o timeout - retrying"));
}

TEST_F(LocalListenerTest, UpstreamErrorsAreRelayedAndLoggedWithTheDump) {
  reply_ = [](const TestRequest&) { return testing::textReply(422, "Unprocessable Entity", "no"); };
  ProxyAddress at = start();
  Answer a = call(at, "GET", "/api/bad", {{"X-WDL-Secret", at.secret}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "no");
  EXPECT_TRUE(log_.contains("PROXY HTTP GET /api/bad returned 422 Unprocessable Entity"));
  EXPECT_TRUE(log_.contains("PROXY Proxying to " + upstream_.hostPort()));
  EXPECT_TRUE(log_.contains("PROXY Authorization: Bearer <hidden>"));
}

TEST_F(LocalListenerTest, UnreachablePlatformGives500AfterSevenSendsOfTheSameBody) {
  reply_ = [](const TestRequest&) {
    TestReply r;
    r.raw = "not http\r\n\r\n";
    r.close = true;
    return r;
  };
  ProxyAddress at = start();
  for (std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    std::string body = method == "POST" ? "payload bytes" : "";
    size_t before = upstream_.requests().size();
    size_t retriesBefore = log_.count("- retrying");
    clock_.clearSleeps();
    Answer a = call(at, method, "/api/upload", {{"X-WDL-Secret", at.secret}}, body);
    EXPECT_EQ(a.status, 500);
    EXPECT_FALSE(a.body.empty());
    auto got = upstream_.requests();
    ASSERT_EQ(got.size() - before, 7u);
    for (size_t i = before; i < got.size(); i++) EXPECT_EQ(got[i].body, body);
    EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>(6, std::chrono::seconds(3)));
    EXPECT_EQ(log_.count("- retrying") - retriesBefore, 6u);
    EXPECT_TRUE(log_.contains("HTTP: proxy error: " + a.body));
  }
}

}  // namespace
}  // namespace wdl::localapi
