// The real binary's API client over real TLS: the token, the standard headers, an API host moved
// by the token reply, the retries of the token request, the self-check's limit, and that no
// credential ever shows in a log, a dump or the recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The simulator's tokens are 48 lower-case hex digits; the agent id's digest has only 40.
bool holdsTokenShapedRun(const std::string& text) {
  // `run` counts the digits and letters a to f seen in a row, and any other character, upper-case
  // letters included, sets it back to 0. A 40-digit digest between spaces gets to 40 and passes;
  // the 48th such character in a row ends the search at once.
  size_t run = 0;
  for (char c : text) {
    // The cast is needed because isdigit() is undefined for a negative char, which a byte above
    // 127 can be.
    run = (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
    if (run >= 48) return true;
  }
  return false;
}

// Every "Bearer " is followed by "<hidden>".
bool showsBearerValue(const std::string& text) {
  for (size_t at = text.find("Bearer "); at != std::string::npos;
       at = text.find("Bearer ", at + 1)) {
    // `at + 7` is just past "Bearer ", and the comparison takes the next 8 characters, the length
    // of "<hidden>". When the text ends sooner, the shorter rest compares unequal, so a "Bearer "
    // cut off at the end counts as showing a value.
    if (text.compare(at + 7, 8, "<hidden>") != 0) return true;
  }
  return false;
}

// All three checks are EXPECTs, so one leak does not keep the others from being reported; `where`
// tells which of the checked texts failed.
void expectNoCredential(const std::string& where, const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr(kClientSecret))) << where;
  EXPECT_FALSE(showsBearerValue(text)) << where << " shows a bearer token:\n" << text;
  EXPECT_FALSE(holdsTokenShapedRun(text)) << where << " holds a token-shaped text:\n" << text;
}

class AgentApiClientTest : public AgentSimTest {};

TEST_F(AgentApiClientTest, RequestsCarryTheStandardHeadersAndNoCredentialShows) {
  // Failures make the debug log dump requests: a refused token request, a refused declaration,
  // and a failed audit upload (dumped on the console by the upload path, never into the log).
  // No boot runlist runs, so no other entry takes the request slots the log entry's retry needs.
  ASSERT_FALSE(sim->setOauth({{"mode", "unauthorized"}, {"times", 1}}));
  // The faults must be in place before the agent starts, so that its first request to each path
  // meets them. Each is used up after one answer, which lets the retry succeed and the waits below
  // end.
  ASSERT_TRUE(sim->setFault(statusFault("/api/trellum/booter/declare", 499, "not yet", 1)).ok());
  ASSERT_TRUE(sim->setFault(statusFault("/api/audit_entries", 500, "audit store busy", 1)).ok());
  const std::string recording = root_ + "/requests.rec";
  startOperationalAgent({"-debug", "-record", recording});
  ASSERT_TRUE(awaitOutput("Booter/declare successful"));
  // The successful declaration does not prove that the log entry exists: its first upload is
  // answered with 500, so the entry has to be polled for separately.
  ASSERT_TRUE(eventually(
      [&] {
        auto entries = sim->auditEntries(false);
        return entries.ok() && logEntryOf(*entries);
      },
      kAgentTimeout))
      << agent->out();

  const std::string userAgent = "Wendrelmo/" + agentShortVersion();
  std::vector<SimRequest> tokenRequests = received("/api/oauth2");
  // Exactly two: the refused request and its retry. A third would mean the agent asked again
  // although it held a token. ASSERT also protects the indexing below.
  ASSERT_EQ(tokenRequests.size(), 2u);
  EXPECT_EQ(tokenRequests[0].status, 401);
  EXPECT_EQ(tokenRequests[1].status, 200);
  for (const SimRequest& r : tokenRequests) {
    EXPECT_EQ(r.header("Authorization"), "") << "no token is held yet";
    EXPECT_EQ(r.header("X-Account"), kAccount);
    EXPECT_EQ(r.header("X-API-VERSION"), "1.5");
    EXPECT_EQ(r.header("User-Agent"), userAgent);
  }

  std::vector<std::string> paths;
  for (const SimRequest& r : received("/api/")) {
    if (r.path == "/api/oauth2") continue;
    paths.push_back(r.path);
    EXPECT_EQ(r.header("Authorization"), "<hidden>") << r.path;  // the simulator hides it
    // The refused request was granted nothing, so the token from the second request is the first
    // one and is numbered "#1".
    EXPECT_EQ(r.token, "#1") << r.path << ": the bearer token of the successful grant";
    EXPECT_EQ(r.header("X-Account"), kAccount) << r.path;
    EXPECT_EQ(r.header("X-API-VERSION"), "1.5") << r.path;
    EXPECT_EQ(r.header("User-Agent"), userAgent) << r.path;
  }
  // Keeps the loop above from passing with nothing to check. A superset is enough, since retries
  // repeat paths and the order of the requests is not fixed here.
  EXPECT_THAT(paths,
              ::testing::IsSupersetOf(
                  {"/api/session/instance", "/api/trellum/booter/declare", "/api/audit_entries"}));

  const std::string out = agent->out();
  const std::string rec = readFile(recording);
  auto entries = sim->auditEntries();
  ASSERT_TRUE(entries.ok() && logEntryOf(*entries));
  // logEntryOf() returns a pointer into the vector it is given, so `entries` has to stay alive
  // while the id is read.
  auto logText = sim->auditText(logEntryOf(*entries)->id);
  ASSERT_TRUE(logText.ok()) << logText.error().message();
  // The dumps were made, with the credentials hidden.
  EXPECT_THAT(out, HasSubstr("client_secret=<hidden>")) << "the refused token request's dump";
  EXPECT_THAT(out, HasSubstr("===== REQUEST =====")) << out;
  EXPECT_THAT(out, HasSubstr("Authorization: Bearer <hidden>"));
  EXPECT_THAT(rec, StartsWith("// { method, uri, reqBody, respBody }\n"));
  // The third field is empty because a GET sends no body, and the fourth has to open with the
  // request's own text.
  EXPECT_THAT(rec, HasSubstr("{ \"GET\", \"/api/session/instance\", \"\", \"GET "));
  EXPECT_THAT(rec, HasSubstr("Authorization: Bearer <hidden>"));
  // These searches mean something only because the checks above proved that the dumps are present;
  // an empty text would pass them all.
  expectNoCredential("console", out);
  expectNoCredential("standard error", agent->err());
  expectNoCredential("recording", rec);
  expectNoCredential("log audit entry", *logText);
}

TEST_F(AgentApiClientTest, TokenReplyNamingAnotherHostMovesEveryLaterRequestThere) {
  // setOauth() gives a value that is true on failure, hence ASSERT_FALSE, whereas setFault() is
  // checked through ok().
  ASSERT_FALSE(sim->setOauth({{"mode", "redirect"}}));
  startAgent();
  ASSERT_TRUE(awaitOutput("Booter/declare successful"));
  ASSERT_TRUE(eventually(
      [&] {
        auto entries = sim->auditEntries(false);
        return entries.ok() && !entries->empty();
      },
      kAgentTimeout));

  // Both names lead to the same simulator, so its request list covers the time before and after
  // the move, and the Host header tells which name the agent used.
  const std::string moved = "localhost:" + std::to_string(sim->httpsPort());
  EXPECT_THAT(agent->out(), HasSubstr(" OAuth redirects to: \"" + moved + "\"\r\n"));
  std::vector<SimRequest> requests = received("/api/");
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/api/oauth2");
  EXPECT_EQ(requests[0].header("Host"), sim->apiHost());
  // Starts at 1 because the token request itself still goes to the configured host. The integer
  // division accepts any 2xx status, for example 201 / 100 == 2.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Host"), moved) << requests[i].path;
    EXPECT_EQ(requests[i].status / 100, 2) << requests[i].path;
  }
}

TEST_F(AgentApiClientTest, FailedTokenRequestsAreRetriedAfterTwoThenFourSeconds) {
  // Two faults give three requests, answered 503, 503 and 200, and so two pauses to measure.
  ASSERT_TRUE(sim->setFault(statusFault("/api/oauth2", 503, "token service down", 2)).ok());
  startAgent();
  ASSERT_TRUE(awaitOutput("Found self: "));

  std::vector<SimRequest> tokenRequests = received("/api/oauth2");
  ASSERT_EQ(tokenRequests.size(), 3u);
  EXPECT_EQ(tokenRequests[2].status, 200);
  // With steps 2 and 4 the first pause must lie from 1.2 up to 4.5 s and the second from 2.4 up to
  // 8.5 s, so a constant pause of 2 s would fail the second check.
  expectBackOffPauses(tokenRequests, {2, 4});
  EXPECT_EQ(occurrences(agent->out(),
                        " Oauth failure: 503 Service Unavailable (503). Server says "
                        "<<token service down>>\r\n"),
            2u)
      << agent->out();
  EXPECT_EQ(occurrences(agent->out(), " Next retry : "), 2u);
}

TEST_F(AgentApiClientTest, SelfCheckGivesUpAuthorizingAfterTenSeconds) {
  ASSERT_FALSE(sim->setOauth({{"mode", "unauthorized"}}));
  // Taken before the launch, so `elapsed` includes the process start and cannot come out shorter
  // than the agent's own wait.
  const auto started = std::chrono::steady_clock::now();
  startAgent({"-selfcheck"});
  std::optional<int> status = agent->wait(kAgentTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // An empty status, from an agent still running at the timeout, is unequal to 1 and fails here
  // too.
  ASSERT_EQ(status, 1) << agent->err();
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_THAT(agent->err(), HasSubstr(" Self-check failed: Failed to authorize with pallix\n"));
  EXPECT_EQ(agent->out(), "") << "in self-check mode the log stays on standard error";
  std::vector<SimRequest> tokenRequests = received("/api/oauth2");
  // With pauses of 2 and 4 s, attempts fall at about 0, 2 and 6 s; asking for only two leaves room
  // for a slow machine.
  EXPECT_GE(tokenRequests.size(), 2u) << "retried while waiting";
  // The prefix "/api/" also matches "/api/oauth2", so equal counts mean that no other API path was
  // requested.
  EXPECT_EQ(tokenRequests.size(), received("/api/").size()) << "nothing but token requests";
  auto entries = sim->auditEntries(false);
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty()) << "no log audit entry in self-check mode";
  expectNoCredential("standard error", agent->err());
}

}  // namespace
}  // namespace wdl::e2e
