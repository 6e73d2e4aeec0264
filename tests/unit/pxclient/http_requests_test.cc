/*
 * Checks the client's HTTP code in two layers: free functions called with hand-built requests and
 * replies, then a client talking to the fixture's test server, whose handler the tests replace as
 * they go. Outcomes are read from the returned Result, from the requests the server recorded, and
 * from the text that reached the log or the console. Many expectations are exact strings, so a
 * change of wording or line ending in the logging or error code shows up here. Tests that look for
 * a token in a header or a record must call ReAuthenticate before the request they inspect.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pxclient/http.h"
#include "unit/pxclient/client_test_support.h"

namespace wdl::pxclient {
namespace {

using testing::TestReply;
using testing::TestRequest;
using testing::textReply;

// Drains what is left of the body, up to 64 MiB (64 << 20 bytes). Called after the code under
// test, it shows what that code left for its caller.
std::string readAll(net::HttpResponse& resp) { return ReadLimited(*resp.body, 64 << 20).bytes; }

// ---- helpers without a peer ---------------------------------------------------------------------

TEST(HideCredentials, AuthorizationLinesAndClientSecret) {
  // The header name matches in any letter case and comes back in one spelling with Bearer, even
  // where the scheme was Basic. A replaced line that ended in \r\n now ends in a bare \n, while
  // its neighbours keep theirs. X-Authorization stays because the name must begin the line. The
  // secret runs up to the next & or the end of the text, so the escaped ampersand in s%26cr3t does
  // not cut it short.
  const std::pair<const char*, const char*> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\nX-Account: 1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer <hidden>\nX-Account: 1\r\n\r\n"},
      {"authorization: Basic xyz\nAUTHORIZATION:x",
       "Authorization: Bearer <hidden>\n"
       "Authorization: Bearer <hidden>"},
      {"X-Authorization: keep", "X-Authorization: keep"},
      {"grant_type=client_credentials&client_id=me&client_secret=s%26cr3t&p_x_version=24",
       "grant_type=client_credentials&client_id=me&client_secret=<hidden>&p_x_version=24"},
      {"client_secret=last", "client_secret=<hidden>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hideCredentials(in), want);
}

// The token value holds an escaped quote and an escaped backslash. A match that stopped at the
// first quote would leave the tail b\\c visible; the value has to be replaced up to its real
// closing quote, with api_url untouched.
TEST(HideAccessToken, EveryAccessTokenValue) {
  EXPECT_EQ(hideAccessToken(R"({"access_token": "a\"b\\c", "api_url":"x"})"),
            R"({"access_token": "<hidden>", "api_url":"x"})");
  EXPECT_EQ(hideAccessToken("plain text"), "plain text");
}

// Keeps the logged lines in order. The sink captures this, so the object must stay in place for as
// long as the sink is in use.
struct LoggedExchange {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// The result is unwrapped without a check, so the URL has to be one that newRequest accepts.
net::HttpRequest request(const char* method, const char* url) {
  return net::newRequest(method, url).value();
}

// The code and the status text are set separately and neither is derived from the other, so a
// caller must pass a matching pair such as 404 and "404 Not Found".
net::ResponsePtr response(int code, const std::string& status, std::string body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = std::make_unique<net::HttpResponse>();
  r->statusCode = code;
  r->status = status;
  for (auto& [k, v] : headers) r->headers.add(k, v);
  r->body = std::make_unique<StringReader>(std::move(body));
  return r;
}

TEST(LogRequest, EveryCase) {
  net::HttpRequest get = request("GET", "https://api.test/api/x?y=1");
  // The dump is handed over ready-made with the token already hidden, and logRequest prints it as
  // given. Its query ?y=1 also shows that the one-line messages name only the path /api/x.
  const std::string dump = "GET /api/x?y=1 HTTP/1.1\r\nAuthorization: Bearer <hidden>\n\r\n";
  {
    LoggedExchange log;
    // With an error there is no reply to look at, so the null pointer must not be touched.
    logRequest(log.sink(), false, Error::New("boom"), get, dump, nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"HTTP GET error '/api/x': boom"});
  }
  {
    LoggedExchange log;
    // Neither an error nor a reply: the null reply is reported as a line of its own instead of
    // being dereferenced.
    logRequest(log.sink(), false, Error(), get, dump, nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"HTTP GET error '/api/x': nil response ??"});
  }
  // A redirect gives a single line even without debug. Location is copied as received, here a
  // relative path, and no body line follows.
  for (int code : {301, 302}) {
    LoggedExchange log;
    auto resp = response(code, std::to_string(code) + " Moved", "", {{"Location", "/elsewhere"}});
    logRequest(log.sink(), false, Error(), get, dump, resp.get());
    EXPECT_EQ(log.lines, std::vector<std::string>{"HTTP GET redirect to /elsewhere"});
  }
  {
    LoggedExchange log;
    // Without debug, an error status gives one line for the status and one for the body, with a
    // newline added after the body.
    auto resp = response(404, "404 Not Found", "no such thing");
    logRequest(log.sink(), false, Error(), get, dump, resp.get());
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"HTTP GET /api/x returned 404 Not Found",
                                        "HTTP GET /api/x response body: no such thing\n"}));
    // Logging had to read the body, so it must have put the bytes back for the caller.
    EXPECT_EQ(readAll(*resp), "no such thing");
  }
  {
    LoggedExchange log;
    auto resp = response(403, "403 Forbidden", "denied", {{"Content-Type", "text/plain"}});
    // In debug the body line gives way to two dumps. The request dump gets one more newline, and
    // the response dump is rebuilt from the status line, the headers and the body, with \r\n
    // between the header lines.
    logRequest(log.sink(), true, Error(), get, dump, resp.get());
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"HTTP GET /api/x returned 403 Forbidden",
                                        "===== REQUEST =====\n" + dump + "\n",
                                        "===== RESPONSE =====\nHTTP/1.1 403 Forbidden\r\n"
                                        "Content-Type: text/plain\r\n\r\ndenied\n"}));
  }
  // A successful reply is silent unless debug is on, and then takes one line with no dumps.
  for (bool debug : {false, true}) {
    LoggedExchange log;
    auto resp = response(204, "204 No Content");
    logRequest(log.sink(), debug, Error(), get, dump, resp.get());
    EXPECT_EQ(log.lines, debug ? std::vector<std::string>{"HTTP GET /api/x -> 204 No Content\n"}
                               : std::vector<std::string>{});
  }
}

TEST(LogRequest, GzipBodiesAreDecodedAndStayReadable) {
  net::HttpRequest post = request("POST", "https://api.test/api/audit_entries");
  std::string text = "internal trouble: " + std::string(100, 'x');
  std::string gz = testing::gzipBytes(text);
  {
    LoggedExchange log;
    auto resp = response(500, "500 Internal Server Error", gz, {{"Content-Encoding", "gzip"}});
    logRequest(log.sink(), false, Error(), post, "", resp.get());
    // Index 0 is the status line and index 1 the body line. The size is asserted first because the
    // next check indexes into the vector.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], "HTTP POST /api/audit_entries response body: " + text + "\n");
    EXPECT_EQ(readAll(*resp), gz);  // the caller still gets the raw body
  }
  {
    LoggedExchange log;
    // The header claims gzip but the body is plain text. The decoding error then takes the place
    // of the body in the log line, and logRequest itself carries on.
    auto resp = response(500, "500 Internal Server Error", "plain", {{"Content-Encoding", "gzip"}});
    logRequest(log.sink(), false, Error(), post, "", resp.get());
    EXPECT_EQ(log.lines.at(1),
              "HTTP POST /api/audit_entries response body: Error reading body: gzip: invalid "
              "header\n");
  }
  {
    // A large decompressed text is cut at 1 MiB in the log.
    LoggedExchange log;
    // Three MiB of one letter compress to far less than the cap, so the raw body is read whole and
    // the cut falls on the decoded text. The line is then the prefix, kBodyLimit characters and
    // the final newline, which is the + 1 below.
    auto resp = response(502, "502 Bad Gateway", testing::gzipBytes(std::string(3 << 20, 'q')),
                         {{"Content-Encoding", "gzip"}});
    logRequest(log.sink(), false, Error(), post, "", resp.get());
    const std::string prefix = "HTTP POST /api/audit_entries response body: ";
    EXPECT_EQ(log.lines.at(1).size(), prefix.size() + kBodyLimit + 1);
  }
}

// Fails on the first read, like a connection that drops before the body arrives.
class FailingReader : public Reader {
 public:
  Result<size_t> read(char*, size_t) override { return Error::New("connection reset"); }
};

TEST(ReadBody, CapsAtOneMebibyteAndKeepsTheBytesForTheCaller) {
  // The body is 500 bytes over the cap. Both the returned text and the body left on the reply hold
  // exactly kBodyLimit bytes, so code that needs a longer body must not pass the reply through
  // readBody first.
  auto resp = response(200, "200 OK", std::string(kBodyLimit + 500, 'b'));
  Result<std::string> got = readBody(*resp);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kBodyLimit);
  EXPECT_EQ(readAll(*resp).size(), kBodyLimit);

  // A reply with no body object reads as empty text, not as an error.
  net::HttpResponse none;
  EXPECT_EQ(readBody(none).value(), "");

  net::HttpResponse failing;
  // A read error comes back with its own message, with nothing wrapped around it.
  failing.body = std::make_unique<FailingReader>();
  EXPECT_EQ(readBody(failing).error().message(), "connection reset");
}

// ---- requests against the peer ------------------------------------------------------------------

using HttpRequests = ClientTest;

TEST_F(HttpRequests, UrlsAlwaysHaveOneLeadingSlash) {
  auto c = makeClient();
  // The slash is added only where it is missing, so both spellings of a path give the same URL and
  // an empty path becomes the root.
  const std::string base = "https://" + server_.hostPort();
  EXPECT_EQ(c->makeURL("/api/x?y=1"), base + "/api/x?y=1");
  EXPECT_EQ(c->makeURL("api/x?y=1"), base + "/api/x?y=1");
  EXPECT_EQ(c->makeURL(""), base + "/");
}

TEST_F(HttpRequests, StandardHeadersPresentAndAbsent) {
  server_.setHandler([](const TestRequest&) { return textReply(204, "No Content", ""); });
  {
    // With an empty account the X-Account header is left out, not sent empty. Nothing has logged
    // in yet either, so there is no Authorization header.
    auto c = makeClient("");
    ASSERT_TRUE(c->Get("/api/x").ok());
    TestRequest seen = server_.requests().back();
    EXPECT_FALSE(seen.hasHeader("Authorization"));
    EXPECT_FALSE(seen.hasHeader("X-Account"));
    EXPECT_EQ(seen.header("X-API-VERSION"), "1.5");
    EXPECT_EQ(seen.header("User-Agent"), "Wendrelmo/7.1.0");
  }
  auto c = makeClient("1234");
  // The path is given without a slash to show that requests go through the same joining as
  // makeURL: the server sees /api/y.
  ASSERT_TRUE(c->Post("api/y", "text/plain", "body").ok());
  TestRequest seen = server_.requests().back();
  EXPECT_EQ(seen.target, "/api/y");
  EXPECT_EQ(seen.header("X-Account"), "1234");
  EXPECT_EQ(seen.header("Content-Type"), "text/plain");
  EXPECT_EQ(seen.body, "body");
}

TEST_F(HttpRequests, FailuresAreLoggedAndTheBodyStaysReadable) {
  server_.setHandler([](const TestRequest&) {
    // The same reply is seen in two forms. The caller gets the compressed bytes exactly as sent,
    // while the log holds the decoded text.
    TestReply r = textReply(500, "Internal Server Error", testing::gzipBytes("it broke"));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  auto c = makeClient();
  Result<ResponsePtr> resp = c->Post("/api/x", "text/plain", "b");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status, "500 Internal Server Error");
  EXPECT_EQ(readAll(**resp), testing::gzipBytes("it broke"));
  EXPECT_NE(logText().find("HTTP POST /api/x returned 500 Internal Server Error\n"),
            std::string::npos);
  EXPECT_NE(logText().find("HTTP POST /api/x response body: it broke\n"), std::string::npos);
}

TEST_F(HttpRequests, QuietRepliesAndDebugForms) {
  server_.setHandler([](const TestRequest&) { return textReply(204, "No Content", ""); });
  auto c = makeClient();
  ASSERT_TRUE(c->Get("/api/q").ok());
  // A 204 leaves the log empty until debug is on. SetDebug works on a client already in use, from
  // its next request onward.
  EXPECT_EQ(logText(), "");
  c->SetDebug(true);
  ASSERT_TRUE(c->Get("/api/q").ok());
  EXPECT_NE(logText().find("HTTP GET /api/q -> 204 No Content\n"), std::string::npos);
}

TEST_F(HttpRequests, NologPostsWriteOnlyToTheConsoleAndOnlyInDebug) {
  // A 500 is the kind of reply that Post would log even without debug, so the empty log and
  // console below come from the quiet calls themselves.
  server_.setHandler(
      [](const TestRequest&) { return textReply(500, "Internal Server Error", "x"); });
  auto c = makeClient();
  // Points the second host at the same test server, so that the PostMetrova request is recorded
  // there too.
  c->SetMetrovaHostname(server_.hostPort());
  ASSERT_TRUE(c->PostNolog("/api/audit_entries", "text/plain", "b").ok());
  ASSERT_TRUE(c->PostMetrova("push/acct/1/collectdv5", "text/plain", "PUTVAL").ok());
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(console_->text(), "");
  // PostMetrova was given a path without a slash and added one.
  EXPECT_EQ(server_.requests().back().target, "/push/acct/1/collectdv5");

  c->SetDebug(true);
  ASSERT_TRUE(c->PostNolog("/api/audit_entries", "text/plain", "b").ok());
  EXPECT_EQ(logText(), "");
  std::vector<std::string> lines = console_->writes();
  // One failed request in debug makes three console writes: the status line, the request dump and
  // the response dump. PostMetrova adds none, because it ran before debug was on.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HTTP POST /api/audit_entries returned 500 Internal Server Error\n");
  // rfind with position 0 can match only at the start, so this tests for a prefix. The same form
  // is used wherever the rest of a text may vary.
  EXPECT_EQ(lines[1].rfind("===== REQUEST =====\nPOST /api/audit_entries HTTP/1.1\r\n", 0), 0u);
}

// A host where nothing listens any more.
std::string deadHost() {
  // The server goes away on return and gives up its port. The address stays well formed, so a
  // request to it fails on connecting and not on parsing.
  testing::TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
  return gone.hostPort();
}

TEST_F(HttpRequests, TransportErrorIsReturnedAndLogged) {
  auto c = makeClient();
  c->SetMetrovaHostname(deadHost());
  // PostMetrova writes only to the console and only in debug, so without this the failure would
  // leave no line to check.
  c->SetDebug(true);
  Result<ResponsePtr> resp = c->PostMetrova("/push", "text/plain", "x");
  ASSERT_FALSE(resp.ok());
  // The message names the full URL, while the log line below names only the path and then repeats
  // the message. What follows the URL is left open because it comes from the transport.
  EXPECT_EQ(resp.error().message().rfind("Post \"https://" + c->MetrovaHostname() + "/push\": ", 0),
            0u);
  EXPECT_EQ(console_->text(), "HTTP POST error '/push': " + resp.error().message() + "\n");

  // The control character is rejected while the request is being built, before anything is sent.
  Result<ResponsePtr> bad = c->Get("/api/\x01");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("net/url: invalid control character in URL"),
            std::string::npos);
  EXPECT_EQ(logText(), "");  // a request that cannot be built is not logged
}

TEST_F(HttpRequests, RedirectWithoutLocationIsLogged) {
  server_.setHandler([](const TestRequest&) { return textReply(302, "Found", ""); });
  auto c = makeClient();
  ASSERT_TRUE(c->Get("/api/moved").ok());
  // The line is still written when the Location header is absent, with nothing after "redirect to
  // ", and Get returns the reply as a success.
  EXPECT_NE(logText().find("HTTP GET redirect to \n"), std::string::npos);
}

TEST_F(HttpRequests, RecordingHidesCredentials) {
  server_.setHandler([](const TestRequest& r) {
    if (r.target == "/api/oauth2")
      return tokenReply(r.header("Host"), "router.test", 7200, "T0K3N");
    return textReply(200, "OK", "instance");
  });
  auto recording = std::make_shared<MemoryWriter>();
  auto c = makeClient("");
  c->setCredentials("id", "s3cr3t");
  // The recorder is attached before ReAuthenticate so that the login, which carries both the
  // secret and the token, becomes the first record.
  c->RecordHttp(recording);
  ASSERT_TRUE(c->ReAuthenticate().ok());
  ASSERT_TRUE(c->Get("/api/session/instance").ok());
  std::vector<std::string> records = recording->writes();
  // Each exchange is one write: the login, then the GET.
  ASSERT_EQ(records.size(), 2u);
  const std::string url = "https://" + server_.hostPort() + "/api/oauth2";
  // A record is a braced list of quoted strings in which line ends are escaped, hence \\r\\n here.
  // The login is recorded with its full URL; the GET below has only its path, followed by an empty
  // string before the dump.
  EXPECT_EQ(records[0].rfind("{ \"POST\", \"" + url + "\", \"POST /api/oauth2 HTTP/1.1\\r\\n", 0),
            0u)
      << records[0];
  // The & after the placeholder shows that hiding stopped at the end of the value and that further
  // form fields follow.
  EXPECT_NE(records[0].find("client_secret=<hidden>&"), std::string::npos);
  EXPECT_NE(records[0].find("\\\"access_token\\\":\\\"<hidden>\\\""), std::string::npos);
  EXPECT_EQ(records[0].find("s3cr3t"), std::string::npos);
  EXPECT_EQ(records[0].find("T0K3N"), std::string::npos);
  EXPECT_EQ(records[0].back(), '}');
  EXPECT_EQ(records[1].rfind("{ \"GET\", \"/api/session/instance\", \"\", \"GET "
                             "/api/session/instance HTTP/1.1\\r\\n",
                             0),
            0u)
      << records[1];
  // The GET carries the token from the login, so its header has to be hidden as well. The line
  // ends in \n alone because hiding rewrites the line end.
  EXPECT_NE(records[1].find("Authorization: Bearer <hidden>\\n"), std::string::npos);
  EXPECT_EQ(records[1].find("T0K3N"), std::string::npos);
}

TEST_F(HttpRequests, DumpInTheLogHidesTheToken) {
  server_.setHandler([](const TestRequest& r) {
    if (r.target == "/api/oauth2") return tokenReply(r.header("Host"), "router.test", 7200, "T0K");
    return textReply(403, "Forbidden", "no");
  });
  auto c = makeClient();
  ASSERT_TRUE(c->ReAuthenticate().ok());
  c->SetDebug(true);
  ASSERT_TRUE(c->Get("/api/x").ok());
  // The server received the real token, so hiding changes the dump and not the request that is
  // sent.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer T0K");
  EXPECT_NE(logText().find("Authorization: Bearer <hidden>\n"), std::string::npos);
  EXPECT_EQ(logText().find("T0K"), std::string::npos);
}

// ---- Self ---------------------------------------------------------------------------------------

TEST_F(HttpRequests, SelfFindsTheInstance) {
  server_.setHandler([](const TestRequest& r) {
    EXPECT_EQ(r.target, "/api/session/instance");
    return jsonReply({{"links", {{{"rel", "self"}, {"href", "/api/clouds/1/instances/X"}}}},
                      {"state", "booting"}});
  });
  auto c = makeClient();
  Result<Instance> self = c->Self();
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(self->Href(), "/api/clouds/1/instances/X");
  EXPECT_EQ(self->State(), "booting");
}

TEST_F(HttpRequests, SelfErrorTexts) {
  auto c = makeClient();
  server_.setHandler([](const TestRequest&) { return textReply(404, "Not Found", "gone"); });
  // For an error status the message gives the status text but not the body "gone".
  EXPECT_EQ(c->Self().error().message(), "Finding self href failed: 404 Not Found");

  server_.setHandler([](const TestRequest&) { return jsonReply({{"links", Json::array()}}); });
  // The reply is valid JSON without a self link, and the message quotes the whole body.
  EXPECT_EQ(c->Self().error().message(), "Cannot find self href in response: {\"links\":[]}");

  // More than 1 MiB: the cut text is not JSON.
  server_.setHandler([](const TestRequest&) {
    // The padding alone fills kBodyLimit, so the cut removes the closing quote and brace and
    // parsing fails.
    return textReply(200, "OK", "{\"links\":[], \"pad\":\"" + std::string(kBodyLimit, 'p') + "\"}");
  });
  EXPECT_EQ(c->Self().error().message().rfind("Error reading/decoding findSelf response: ", 0), 0u);

  // A body that ends early.
  server_.setHandler([](const TestRequest&) {
    TestReply r;
    // The header promises 100 bytes but only 9 arrive before the connection closes. Only the
    // common prefix is checked below, and the whole text is printed on failure.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"links\":";
    r.close = true;
    return r;
  });
  std::string truncated = c->Self().error().message();
  EXPECT_EQ(truncated.rfind("Error reading/decoding findSelf response: ", 0), 0u) << truncated;

  // Built by hand because this client needs a dead host. It borrows the fixture's clock and log by
  // pointer and must not outlive them.
  ClientDeps deps;
  deps.clock = &clock_;
  deps.log = &log_;
  ClientImpl lost(deadHost(), "", "1", std::move(deps));
  EXPECT_EQ(lost.Self().error().message().rfind("Error finding self href: Get \"https://", 0), 0u);
}

// ---- SetProxy -----------------------------------------------------------------------------------

TEST_F(HttpRequests, SetProxyForms) {
  auto c = makeClient();
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"proxy.corp:3128", "http", "proxy.corp:3128"},
      {"10.1.2.3:8080", "http", "10.1.2.3:8080"},
      {"https://secure.proxy:443", "https", "secure.proxy:443"},
      {"http://u:p@proxy:3128", "http", "proxy:3128"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c->SetProxy(tc.input).ok()) << tc.input;
    ASSERT_TRUE(c->Proxy().has_value());
    EXPECT_EQ(c->Proxy()->scheme, tc.scheme) << tc.input;
    EXPECT_EQ(c->Proxy()->host, tc.host) << tc.input;
    // Both variables receive the input unchanged, credentials included. They belong to the whole
    // process and outlast the client, which is why the test unsets them at the end.
    EXPECT_STREQ(::getenv("http_proxy"), tc.input);
    EXPECT_STREQ(::getenv("https_proxy"), tc.input) << "https requests see the same proxy";
    EXPECT_NE(logText().find(std::string("Using external proxy at ") + tc.host + "\n"),
              std::string::npos);
  }
  // Searches the log of all four cases: only the host part may be written there.
  EXPECT_EQ(logText().find("u:p@"), std::string::npos);

  // An empty string removes the proxy and empties http_proxy, while https_proxy still holds the
  // last input of the table.
  ASSERT_TRUE(c->SetProxy("").ok());
  EXPECT_FALSE(c->Proxy().has_value());
  EXPECT_STREQ(::getenv("http_proxy"), "");
  EXPECT_STREQ(::getenv("https_proxy"), "http://u:p@proxy:3128") << "left as it was";

  Error err = c->SetProxy("proxy%zz:3128");
  EXPECT_EQ(err.message(),
            "Unable to parse proxy url proxy%zz:3128: parse \"http://proxy%zz:3128\": invalid URL "
            "escape \"%zz\"");
  // The parse fails, and its message would quote the URL. The password must be masked there too,
  // while the user name stays readable.
  Error secret = c->SetProxy("http://user:pa ss@pro%zzxy");
  EXPECT_EQ(secret.message().find("pa ss"), std::string::npos) << secret.message();
  EXPECT_NE(secret.message().find("user:...@"), std::string::npos) << secret.message();
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace wdl::pxclient
