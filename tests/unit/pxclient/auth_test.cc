#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>

#include "pxclient/auth_reply.h"
#include "support/eventually.h"
#include "support/scripted_draws.h"
#include "unit/pxclient/client_test_support.h"

namespace wdl::pxclient {
namespace {

using std::chrono::seconds;
using testing::TestReply;
using testing::TestRequest;
using testing::textReply;
using wdl::testing::eventually;
using wdl::testing::scriptedDraws;

// Formats in GMT with whole seconds, as an HTTP Date header requires. The result takes 29
// characters, well within the buffer.
std::string httpDate(Clock::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class AuthTest : public ClientTest {
 protected:
  // Replies from `reply`, noting the virtual time at which each token request arrived.
  void serveTokens(std::function<TestReply(const TestRequest&)> reply) {
    // The handler keeps its own copy of `reply`, but lambdas that capture by reference still see
    // the test's later changes to its locals. Calling serveTokens again changes the replies, while
    // attempts_ goes on growing.
    server_.setHandler([this, reply](const TestRequest& r) {
      if (r.target == "/api/oauth2") {
        // Held only for the push, so `reply` runs without the lock.
        std::lock_guard<std::mutex> lock(mu_);
        attempts_.push_back(clock_.now());
      }
      return reply(r);
    });
  }
  std::vector<Clock::TimePoint> attempts() {
    // Returns a copy, so callers read it without the lock. In attempts().back() that copy lives
    // only to the end of the full expression.
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  std::shared_ptr<ClientImpl> authClient(std::chrono::milliseconds timeout = seconds(30)) {
    auto c = makeClient("1234", timeout);
    // The space, plus, ampersand, equals sign and slash all need escaping in a form body, so a
    // missing escape shows in the body check.
    c->setCredentials("my id+1", "p&ss=w/rd");
    return c;
  }
  TestReply goodToken(int64_t expiresIn = 7200, const std::string& token = "tok-1") {
    // Names the peer itself as the API host, so later requests stay on this server.
    return tokenReply(server_.hostPort(), "router.test:443", expiresIn, token);
  }

  std::mutex mu_;  // guards attempts_
  std::vector<Clock::TimePoint> attempts_;
};

// ---- one token request
// ---------------------------------------------------------------------------

TEST_F(AuthTest, SuccessSetsTokenHostsAndAgentId) {
  serveTokens([this](const TestRequest&) { return goodToken(); });
  auto c = authClient();
  EXPECT_FALSE(c->AuthOK());
  ASSERT_TRUE(c->ReAuthenticate().ok());
  EXPECT_TRUE(c->AuthOK());
  EXPECT_EQ(c->authExpiresIn(), seconds(7200));
  EXPECT_EQ(c->wsServer(), "router.test:443");
  // The client id closes the agent id in its raw form, unlike in the form body below.
  EXPECT_EQ(c->agentId(), "px-instance-0f4f95c24a9e888b6364f0329d99e8c02bf3e261-my id+1");

  TestRequest seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  // "my id+1" becomes "my+id%2B1": a space turns into a plus, so a real plus must be written as
  // %2B or the two could not be told apart.
  EXPECT_EQ(seen.body,
            "grant_type=client_credentials&client_id=my+id%2B1&client_secret=p%26ss%3Dw%2Frd&"
            "p_x_version=24&wendrel_version=7.1.0");
  EXPECT_FALSE(seen.hasHeader("Authorization"));

  ASSERT_TRUE(c->Get("/api/x").ok());
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok-1");
  // Neither the secret nor the token may reach the log; the secret is looked for in the escaped
  // form in which it was sent.
  EXPECT_EQ(logText().find("p%26ss"), std::string::npos);
  EXPECT_EQ(logText().find("tok-1"), std::string::npos);

  // One second past the 7200 s lifetime, the token no longer counts.
  clock_.advance(seconds(7201));
  EXPECT_FALSE(c->AuthOK());
}

TEST_F(AuthTest, ErrorTexts) {
  const std::string host = server_.hostPort();
  // Complete except for router_url. In the expected message, substr(0, 17) ends just after the
  // quote that opens the token and substr(22) resumes after the five characters of "tok-9", so
  // only the token is replaced by <hidden>.
  const std::string missingRouter =
      R"({"access_token":"tok-9","api_url":"https://)" + host +
      R"(","expires_in":7200,"mode":"production","shard_id":3,"token_type":"bearer"})";
  struct Case {
    TestReply reply;
    std::string want;
  };
  // Takes raw text rather than a Json value, so that malformed bodies can be sent too.
  auto json = [](std::string body) {
    return textReply(200, "OK", std::move(body), "application/json; charset=utf-8");
  };
  // Sets no expires_in, yet these cases get as far as parsing the URLs: a missing lifetime does
  // not make a reply incomplete.
  auto tokenWith = [&](const std::string& api, const std::string& router) {
    return json(Json{{"access_token", "t"}, {"api_url", api}, {"router_url", router}}.dump());
  };
  // The cases run from status and content type through JSON types and completeness to the URLs.
  // 2^63 is one past the largest signed 64-bit integer and is refused rather than wrapped. A JSON
  // null reads as an object with every field missing. An empty body drops the "Server says" part,
  // and an empty reason leaves just "503 (503)".
  const Case cases[] = {
      {textReply(400, "Bad Request", "bad client"), "Invalid oauth credentials"},
      {textReply(200, "OK", "<html/>", "text/html; charset=utf-8"),
       "got text/html; charset=utf-8 instead of application/json"},
      {textReply(200, "OK", "{}", ""), "got  instead of application/json"},
      {json("<html>"), ""},  // checked by prefix below
      {json("[1]"), "cannot parse JSON response: the reply is a JSON array, not an object"},
      {json(R"({"expires_in":"7200"})"),
       "cannot parse JSON response: \"expires_in\" is a JSON string, not an integer"},
      {json(R"({"expires_in":1.5})"),
       "cannot parse JSON response: \"expires_in\" is a JSON number, not an integer"},
      {json(R"({"expires_in":18446744073709551615})"),
       "cannot parse JSON response: \"expires_in\" is a JSON number, not an integer of at most "
       "9223372036854775807"},
      {json(R"({"shard_id":9223372036854775808})"),
       "cannot parse JSON response: \"shard_id\" is a JSON number, not an integer of at most "
       "9223372036854775807"},
      {json(R"({"api_url":5})"),
       "cannot parse JSON response: \"api_url\" is a JSON number, not a string"},
      {json(missingRouter),
       "incomplete auth response: " + missingRouter.substr(0, 17) + "<hidden>" +
           missingRouter.substr(22) +
           " ---> pxclient.authResponse{Mode:\"production\", ShardId:3, TokenType:\"bearer\", "
           "ApiUrl:\"https://" +
           host +
           "\", AccessToken:\"<hidden>\", RouterUrl:\"\", "
           "ExpiresIn:7200}"},
      {json("null"),
       "incomplete auth response: null ---> pxclient.authResponse{Mode:\"\", ShardId:0, "
       "TokenType:\"\", ApiUrl:\"\", AccessToken:\"\", RouterUrl:\"\", ExpiresIn:0}"},
      {tokenWith("https://h:port/", "wss://r"),
       "cannot parse API URL: parse \"https://h:port/\": invalid port \":port\" after host"},
      {tokenWith("not a url", "wss://r"),
       "cannot parse API URL: parse \"not a url\": no host in URL"},
      {tokenWith("https://" + host, "wss://[::1"),
       "cannot parse Websocket URL: parse \"wss://[::1\": missing ']' in host"},
      {textReply(401, "Unauthorized", "nope"), "401 Unauthorized (401). Server says <<nope>>"},
      {textReply(401, "Unauthorized", ""), "401 Unauthorized (401)"},
      {textReply(503, "", ""), "503 (503)"},
  };
  for (const Case& tc : cases) {
    serveTokens([&](const TestRequest&) { return tc.reply; });
    // A new client for each case, so no token or host carries over from the one before.
    auto c = authClient();
    Error err = c->ReAuthenticate();
    ASSERT_TRUE(err) << tc.want;
    if (tc.want.empty()) {
      // Only the prefix is compared, so the JSON parser's own wording can change without failing
      // the test.
      EXPECT_EQ(err.message().rfind("cannot parse JSON response: ", 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.want);
    }
    EXPECT_FALSE(c->AuthOK());
  }
}

// Whatever the token's text, an incomplete reply's error text is the one it has with any other
// token: the token shows nowhere, not even through how hiding it changed the rest.
TEST(InterpretAuthReply, AnIncompleteReplyReadsTheSameWhateverItsToken) {
  const std::string fixed = R"("router_url":"wss://r","aupir_l":"https://h:)port/")";
  const std::string want =
      R"(incomplete auth response: {"access_token":"<hidden>",)" + fixed +
      R"(} ---> pxclient.authResponse{Mode:"", ShardId:0, TokenType:"", ApiUrl:"", )"
      R"(AccessToken:"<hidden>", RouterUrl:"wss://r", ExpiresIn:0})";
  for (const char* token :
       {"d", "SENTINEL0TOKEN", "<hidden>", "hidden", "n>", R"(a\"b)", R"(\u0064)"}) {
    const std::string body = std::string(R"({"access_token":")") + token + "\"," + fixed + "}";
    Result<AuthGrant> grant = interpretAuthReply(body);
    ASSERT_FALSE(grant.ok()) << token;
    EXPECT_EQ(grant.error().message(), want) << token;
  }

  // Where the token also stands elsewhere, in a key, in other values or in escaped form, it is
  // hidden there too.
  Result<AuthGrant> spread = interpretAuthReply(
      R"({"acc\u0065ss_token":"s3cr3t","mode":"x-s3cr3t-y","s3cr3t":1,"api_url":"https://h/s3cr\u0033t"})");
  ASSERT_FALSE(spread.ok());
  EXPECT_EQ(spread.error().message(),
            R"(incomplete auth response: {"access_token":"<hidden>","mode":"x-<hidden>-y",)"
            R"("<hidden>":1,"api_url":"https://h/<hidden>"} ---> pxclient.authResponse{)"
            R"(Mode:"x-<hidden>-y", ShardId:0, TokenType:"", ApiUrl:"https://h/<hidden>", )"
            R"(AccessToken:"<hidden>", RouterUrl:"", ExpiresIn:0})");
}

TEST_F(AuthTest, TransportErrorIsReturnedUnchanged) {
  // The server lives only inside the block; its address is kept as one where nothing answers any
  // more.
  std::string dead;
  {
    testing::TestHttpServer gone([](const TestRequest&) { return TestReply{}; });
    dead = gone.hostPort();
  }
  ClientDeps deps;
  deps.clock = &clock_;
  deps.log = &log_;
  ClientImpl c(dead, "", "1", std::move(deps));
  Error err = c.ReAuthenticate();
  ASSERT_TRUE(err);
  // The text after the method and URL comes from the transport and varies by system, so only the
  // start is compared.
  EXPECT_EQ(err.message().rfind("Post \"https://" + dead + "/api/oauth2\": ", 0), 0u)
      << err.message();
}

TEST_F(AuthTest, IncompleteReplyKeepsTheOldToken) {
  bool broken = false;
  // Flipping `broken` changes the second reply to one with a new token but no router_url, which is
  // refused as a whole.
  serveTokens([&](const TestRequest&) {
    if (!broken) return goodToken(7200, "old-token");
    return jsonReply({{"access_token", "new-token"}, {"api_url", "https://" + server_.hostPort()}});
  });
  auto c = authClient();
  ASSERT_TRUE(c->ReAuthenticate().ok());
  broken = true;
  Error err = c->ReAuthenticate();
  ASSERT_TRUE(err);
  // The error quotes the refused reply, so its token must be hidden there as well.
  EXPECT_EQ(err.message().find("new-token"), std::string::npos) << err.message();
  EXPECT_TRUE(c->AuthOK());
  ASSERT_TRUE(c->Get("/api/x").ok());
  // The new token was not taken over from the incomplete reply; requests go on with the old one.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer old-token");
}

TEST_F(AuthTest, ApiUrlMovesLaterRequestsToTheNewHost) {
  // Answers a token request by naming the host it was addressed by, so once the client has moved
  // here it stays here.
  testing::TestHttpServer shard(
      [](const TestRequest& r) {
        if (r.target == "/api/oauth2") return tokenReply(r.header("Host"), "router2.test");
        return textReply(200, "OK", "shard");
      },
      true);
  // The client trusts both peers.
  std::string bundle = server_.caFile() + ".both";
  {
    std::ofstream out(bundle);
    out << std::ifstream(server_.caFile()).rdbuf() << std::ifstream(shard.caFile()).rdbuf();
  }
  serveTokens([&](const TestRequest&) { return tokenReply(shard.hostPort(), "router.test"); });
  net::HttpClientOptions opts;
  // makeClient trusts only server_, so this test builds its own client around the joined
  // certificate file; otherwise the requests to the second peer would fail.
  opts.caFile = bundle;
  opts.proxyFromEnvironment = false;
  ClientDeps deps;
  deps.clock = &clock_;
  deps.http = std::make_shared<net::HttpClient>(opts);
  deps.log = &log_;
  ClientImpl c(server_.hostPort(), "", "1", std::move(deps));

  ASSERT_TRUE(c.ReAuthenticate().ok());
  EXPECT_NE(logText().find("OAuth redirects to: \"" + shard.hostPort() + "\"\n"),
            std::string::npos);
  EXPECT_EQ(c.httpServer(), shard.hostPort());
  EXPECT_EQ(c.wsServer(), "router.test");
  ASSERT_TRUE(c.Get("/api/x").ok());
  ASSERT_TRUE(c.ReAuthenticate().ok());
  // Only the first token request reached the original peer; the Get and the second token request
  // both went to the new host.
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(shard.requests().size(), 2u);
  EXPECT_EQ(shard.requests()[1].target, "/api/oauth2");
  // The router is taken from the latest reply, here the second peer's.
  EXPECT_EQ(c.wsServer(), "router2.test");
  ::unlink(bundle.c_str());
}

TEST_F(AuthTest, ClockSkewWarning) {
  struct Case {
    int serverBehindSeconds;  // negative: the server is ahead
    bool hasDate;
    bool warns;
  };
  // The limit is tested on both sides and in both directions: 299 s stays quiet, 301 s warns. The
  // last case sends no Date header, so there is nothing to compare.
  const Case cases[] = {{301, true, true},
                        {299, true, false},
                        {-301, true, true},
                        {-299, true, false},
                        {0, false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.serverBehindSeconds);
    serveTokens([&](const TestRequest&) {
      TestReply r = goodToken();
      if (tc.hasDate) {
        // A negative value moves the date forward: -301 gives a server clock 301 s ahead.
        r.headers.emplace_back("Date",
                               httpDate(clock_.wallNow() - seconds(tc.serverBehindSeconds)));
      }
      return r;
    });
    // Cleared in each round, or a warning from an earlier case would still be found in the log.
    logOut_->clear();
    auto c = authClient();
    ASSERT_TRUE(c->ReAuthenticate().ok());
    EXPECT_EQ(logText().find("*** Large time skew may cause problems! ***") != std::string::npos,
              tc.warns);
  }
  serveTokens([&](const TestRequest&) {
    TestReply r = goodToken();
    // An unreadable date is ignored: the token is still accepted and no skew is logged, even with
    // debug on.
    r.headers.emplace_back("Date", "the day before yesterday");
    return r;
  });
  auto c = authClient();
  c->SetDebug(true);
  ASSERT_TRUE(c->ReAuthenticate().ok());
  EXPECT_EQ(logText().find("Time skew"), std::string::npos);

  serveTokens([&](const TestRequest&) {
    TestReply r = goodToken();
    // 12 s is far below the warning limit, but with debug on the skew is logged all the same.
    r.headers.emplace_back("Date", httpDate(clock_.wallNow() - seconds(12)));
    return r;
  });
  ASSERT_TRUE(c->ReAuthenticate().ok());
  EXPECT_NE(logText().find("Time skew: local time - Pallix time = 12.0 secs\n"), std::string::npos);
}

// ---- the schedule, in virtual time --------------------------------------------------------------

std::vector<long> stepsOf(const std::vector<Clock::TimePoint>& times) {
  std::vector<long> out;
  // n times give n - 1 steps, so an empty or single-element list gives none.
  for (size_t i = 1; i < times.size(); ++i) {
    out.push_back(std::chrono::duration_cast<seconds>(times[i] - times[i - 1]).count());
  }
  return out;
}

TEST_F(AuthTest, FailuresBackOffDoublingToFiveMinutes) {
  serveTokens([](const TestRequest&) { return textReply(500, "Internal Server Error", ""); });
  auto c = authClient();
  // Shared by all ten rounds; a new timer each time would start the back-off again at 2 s.
  requestTimer timer(clock_, log_);
  std::vector<long> waits;
  for (int i = 0; i < 10; ++i) {
    c->doAuthWithBackoff(timer);
    // The wait the call has just planned, measured from its own request. The next call waits that
    // long before it sends, so the first nine waits reappear as the nine steps below.
    waits.push_back(std::chrono::duration_cast<seconds>(timer.next() - attempts().back()).count());
  }
  // Doubles from 2 s; after 256 the next value would be 512, which is cut to 300 and stays there.
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(stepsOf(attempts()), (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300}));
  EXPECT_NE(logText().find("Oauth failure: 500 Internal Server Error (500)\n"), std::string::npos);
  EXPECT_NE(logText().find("Next retry : "), std::string::npos);
}

TEST_F(AuthTest, TimeOutDoesNotGrowTheBackOff) {
  // Atomic because the handler reads it while answering and the test body writes it between calls.
  std::atomic<bool> hang{true};
  serveTokens([&](const TestRequest&) {
    TestReply r = textReply(500, "Internal Server Error", "");
    r.hang = hang;
    return r;
  });
  // Long enough for the request to reach the peer on a busy machine, short enough for the test.
  auto c = authClient(std::chrono::seconds(1));
  requestTimer timer(clock_, log_);
  c->doAuthWithBackoff(timer);
  EXPECT_EQ(timer.backoff(), Clock::Duration::zero());
  EXPECT_EQ(timer.next(), attempts().back());  // retried at once
  c->doAuthWithBackoff(timer);
  EXPECT_EQ(attempts().size(), 2u);
  // Same virtual time: the retry followed the time-out without any wait.
  EXPECT_EQ(attempts()[1], attempts()[0]);
  EXPECT_TRUE(clock_.sleeps().empty());

  hang = false;
  c->doAuthWithBackoff(timer);  // an ordinary failure: 2 s
  hang = true;
  c->doAuthWithBackoff(timer);  // a time-out keeps the 2 s
  // A time-out neither doubles the step to 4 s nor resets it to zero.
  EXPECT_EQ(timer.backoff(), seconds(2));
  EXPECT_EQ(timer.next() - attempts().back(), seconds(2));
}

TEST_F(AuthTest, LongTokensRenewAtHalfTheirLifeShortOnesEveryTwoSeconds) {
  int64_t lifetime = 7200;
  // Captured by reference, so assigning `lifetime` changes the next token's life without a new
  // handler.
  serveTokens([&](const TestRequest&) { return goodToken(lifetime); });
  auto c = authClient();
  requestTimer timer(clock_, log_);
  c->doAuthWithBackoff(timer);
  c->doAuthWithBackoff(timer);
  // Half of 7200 s.
  EXPECT_EQ(stepsOf(attempts()), std::vector<long>{3600});
  EXPECT_NE(logText().find("Next auth not before "), std::string::npos);

  lifetime = 600;
  c->doAuthWithBackoff(timer);  // renews the 7200 s token; the next one lives 600 s
  c->doAuthWithBackoff(timer);
  c->doAuthWithBackoff(timer);
  // The third request still follows the 7200 s token, hence the second 3600. It brings the 600 s
  // token, after which requests come every 2 s rather than at half life, which would be 300 s.
  EXPECT_EQ(stepsOf(attempts()), (std::vector<long>{3600, 3600, 2, 2}));
}

TEST_F(AuthTest, LongTokensRenewAfterARandomShareOfTheirLifeFromTwoToThreeFifths) {
  bool fail = false;
  serveTokens([&](const TestRequest&) {
    return fail ? textReply(502, "Bad Gateway", "") : goodToken(7200);
  });
  auto c = authClient();
  // A draw outside [0, 1) counts as 0. A failure's back-off draws nothing: it keeps its steps.
  requestTimer timer(clock_, log_, {},
                     ClientImpl::renewalSpread(scriptedDraws({0.0, 0.5, 0.999999, 1.0, 0.5})));
  for (int i = 0; i < 5; ++i) {
    c->doAuthWithBackoff(timer);
    ASSERT_TRUE(c->AuthOK());
  }
  const std::vector<long> steps = stepsOf(attempts());
  EXPECT_EQ(steps, (std::vector<long>{2880, 3600, 4319, 2880}));
  for (long step : steps) {
    EXPECT_GE(step, 2880);
    EXPECT_LT(step, 4320);  // well before the token's end
  }
  fail = true;
  // 3600 s are left on the old token: the later of the 4 s back-off and the renewal's share of
  // them (the script's draws are used up: 0.5, so 1800 s).
  c->doAuthWithBackoff(timer);
  EXPECT_EQ(timer.next() - attempts().back(), seconds(1800));
}

TEST_F(AuthTest, FailuresAfterASuccess) {
  bool fail = false;
  int64_t lifetime = 600;
  serveTokens([&](const TestRequest&) {
    return fail ? textReply(502, "Bad Gateway", "") : goodToken(lifetime);
  });
  auto c = authClient();
  requestTimer timer(clock_, log_);
  c->doAuthWithBackoff(timer);
  fail = true;
  c->doAuthWithBackoff(timer);
  EXPECT_EQ(timer.next() - attempts().back(), seconds(4));  // the step was 2 s after the success

  // With more than 10 minutes left on the old token, a failed renewal waits for the later of the
  // back-off and half the remaining lifetime.
  fail = false;
  lifetime = 7200;
  c->doAuthWithBackoff(timer);  // token good for 7200 s; renewal planned at +3600 s
  fail = true;
  c->doAuthWithBackoff(timer);  // at +3600 s the renewal fails; 3600 s are left
  // 7200 - 3600 leaves 3600 s, and half of that, 1800 s, is later than any back-off, which stops
  // at 300 s.
  EXPECT_EQ(timer.next() - attempts().back(), seconds(1800));
  // A failed renewal does not discard a token that has not yet expired.
  EXPECT_TRUE(c->AuthOK());
}

TEST_F(AuthTest, RenewalTimeIsLoggedInRfc3339) {
  const char* oldTz = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer only
  // tells whether TZ was set at all.
  std::string saved = oldTz ? oldTz : "";
  serveTokens([&](const TestRequest&) { return goodToken(7200); });
  // Gives the time a fraction, which must be printed as .25 without trailing zeros.
  clock_.advance(std::chrono::milliseconds(250));
  // POSIX zone strings count hours west of Greenwich, so XYZ-2 prints as +02:00 and ABC+3:30 as
  // -03:30. All three texts name the same instant, one hour after the request: half of 7200 s.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "2023-11-14T23:13:20.25Z"},
      {"XYZ-2", "2023-11-15T01:13:20.25+02:00"},
      {"ABC+3:30", "2023-11-14T19:43:20.25-03:30"}};
  for (const auto& [tz, want] : zones) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    logOut_->clear();
    auto c = authClient();
    // A fresh timer is due at once, so no virtual time passes between the zones.
    requestTimer timer(clock_, log_);
    c->doAuthWithBackoff(timer);
    EXPECT_NE(logText().find(std::string("Next auth not before ") + want + "\n"), std::string::npos)
        << logText();
  }
  // TZ belongs to the whole process, so it is put back, or removed if it was unset, before other
  // tests run.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---- the background task ------------------------------------------------------------------------

TEST_F(AuthTest, BackgroundTaskObtainsATokenAndStops) {
  serveTokens([this](const TestRequest&) { return goodToken(7200); });
  net::HttpClientOptions opts;
  opts.caFile = server_.caFile();
  opts.proxyFromEnvironment = false;
  ClientDeps deps;  // the real clock: the task really waits for its renewal
  deps.http = std::make_shared<net::HttpClient>(opts);
  deps.log = &log_;
  auto c = std::make_shared<ClientImpl>(server_.hostPort(), "", "1", std::move(deps));
  c->StartAuth("id", "secret");
  // The token arrives on the task's own thread, so the test has to poll for it.
  EXPECT_TRUE(eventually([&] { return c->AuthOK(); }));
  c->Stop();
  EXPECT_TRUE(c->Stopped());
  c.reset();  // joins the task, which leaves its renewal wait within one sleep slice
  // Read after the join, when no further request can come; the renewal would have been due only
  // after an hour.
  EXPECT_EQ(attempts().size(), 1u);
}

}  // namespace
}  // namespace wdl::pxclient
