// The platform simulator itself, over real HTTPS: what it accepts, what it refuses and what it
// remembers, so agent tests can trust what it reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/escape.h"
#include "sim_harness.h"

namespace wdl::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These three repeat values written out inside kScenario, because a raw string can't take them in.
// Change a client id, secret or href in both places, or tokens are refused and the hrefs in the
// tests no longer match the scenario's instance.
constexpr const char* kClientId = "client-7";
constexpr const char* kSecret = "s3cret";
constexpr const char* kHref = "/api/clouds/6/instances/ABC";

// The simulator fills in ${https_host} itself: the token test expects the session reply to carry
// sim->apiHost() there. No decommission bundle is given on purpose for the booter test, which
// expects a 404 for it. A metadata answer is either a plain body or an object with its own status,
// and both forms are read back below.
const char* kScenario = R"({
  "account": "77",
  "clients": [{"client_id": "client-7", "client_secret": "s3cret"}],
  "token_lifetime": 3600,
  "instance": {"links": [{"rel": "self", "href": "/api/clouds/6/instances/ABC"}],
               "monitoring_collector_http": "${https_host}"},
  "boot_bundle": {"json_class": "Pallix::ExecutableBundle", "data": []},
  "metadata": {"/latest/meta-data/instance-id": "i-123",
               "/missing": {"status": 404, "body": "no such thing"}}
})";

// Both values go into the form unescaped, so pass only text that needs no escaping. The one
// exception is "<hidden>", which is never sent: it builds the body the request log is expected to
// show.
std::string tokenBody(const std::string& id, const std::string& secret) {
  return "grant_type=client_credentials&client_id=" + id + "&client_secret=" + secret +
         "&p_x_version=24&wendrel_version=10.0.0";
}

// Helpers that need more headers copy this and append to the copy, so the shared list stays as it
// is for the other tests.
const SimHeaders kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Each test gets its own fixture and so its own simulator process. Token numbers, the request log,
// audit entries and faults therefore start afresh, and the exact counts asserted below depend on
// that.
class SimPlatformTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on with a null sim.
  void SetUp() override {
    auto s = SimHarness::start(kScenario);
    ASSERT_TRUE(s.ok()) << s.error().message();
    sim = std::move(s).value();
  }

  // A fresh token for the scenario's client.
  std::string token() {
    // Each successful call issues another token and adds a request to the log, which matters to a
    // test that counts either. A transport failure gives an empty string besides the recorded test
    // failure.
    auto r = sim->call("POST", "/api/oauth2", tokenBody(kClientId, kSecret), kForm);
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
    if (!r.ok()) return "";
    auto j = parseJson(r->body);
    return j.ok() ? (*j)["access_token"].get<std::string>() : "";
  }

  // A platform call the way the agent makes it.
  SimHttpReply post(const std::string& path, const std::string& body,
                    const std::string& bearer = "") {
    // An empty bearer means "use token_", so authenticate() has to run first. A failed transport
    // is reported as a test failure and returned as a reply with status 0; a test that expects
    // dropped connections must use sim->call() instead.
    SimHeaders h = kForm;
    h.emplace_back("Authorization", "Bearer " + (bearer.empty() ? token_ : bearer));
    h.emplace_back("X-API-VERSION", "1.5");
    h.emplace_back("X-Account", "77");
    auto r = sim->call("POST", path, body, h);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : SimHttpReply{};
  }

  // Run this before post() in any test that relies on the default token. The token test sets
  // token_ itself, since it also checks the other fields of the reply.
  void authenticate() { token_ = token(); }

  // Owned by the fixture, so the simulator is stopped and its directory removed when the test
  // ends, whether it passed or not.
  std::unique_ptr<SimHarness> sim;
  std::string token_;
};

TEST_F(SimPlatformTest, IssuesTokensOnlyForTheScenarioCredentials) {
  struct Case {
    std::string id, secret;
    long status;
  } cases[] = {
      {kClientId, kSecret, 200},
      {kClientId, "wrong", 400},
      {"other", kSecret, 400},
      {kClientId, "", 400},
  };
  // Four requests, of which only the first is granted and becomes token #1. The Date header is
  // required on the refusals too.
  for (const Case& c : cases) {
    auto r = sim->call("POST", "/api/oauth2", tokenBody(c.id, c.secret), kForm);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.id << " / " << c.secret << ": " << r->body;
    EXPECT_THAT(r->contentType, StartsWith("application/json"));
    EXPECT_FALSE(headerValue(r->headers, "Date").empty());
  }

  // The fifth token request and the second one granted, so this token is #2 in the request log.
  auto reply = sim->call("POST", "/api/oauth2", tokenBody(kClientId, kSecret), kForm);
  ASSERT_TRUE(reply.ok());
  auto j = parseJson(reply->body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["api_url"], "https://" + sim->apiHost());
  EXPECT_EQ((*j)["router_url"], "wss://" + sim->apiHost() + "/router");
  EXPECT_EQ((*j)["expires_in"], 3600);
  token_ = (*j)["access_token"];

  // The token opens the API; no token, or a made-up one, does not.
  SimHeaders api = {{"Authorization", "Bearer " + token_}, {"X-API-VERSION", "1.5"}};
  // The reference call for the refusals that follow: each of them leaves out or changes one header
  // of this one, so the status points to that header.
  auto self = sim->call("GET", "/api/session/instance", "", api);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->status, 200);
  EXPECT_THAT(self->body, HasSubstr("\"monitoring_collector_http\":\"" + sim->apiHost() + "\""));
  EXPECT_EQ(sim->call("GET", "/api/session/instance", "", {{"X-API-VERSION", "1.5"}})->status, 401);
  EXPECT_EQ(sim->call("GET", "/api/session/instance", "",
                      {{"Authorization", "Bearer nope"}, {"X-API-VERSION", "1.5"}})
                ->status,
            401);
  EXPECT_EQ(sim->call("GET", "/api/session/instance", "", {{"Authorization", "Bearer " + token_}})
                ->status,
            400);  // no X-API-VERSION

  // What was sent is kept, with the credentials hidden.
  auto reqs = sim->requests("/api/oauth2");
  ASSERT_TRUE(reqs.ok());
  // Four from the table plus the one whose reply was parsed; refused requests are logged as well.
  ASSERT_EQ(reqs->size(), 5u);
  EXPECT_EQ((*reqs)[0].body, tokenBody(kClientId, "<hidden>"));
  auto got = sim->requests("/api/session");
  ASSERT_TRUE(got.ok());
  // The entries are in order of arrival: the valid call, the one without a token, the made-up
  // token, and the one lacking X-API-VERSION. The later call with the revoked token is not made
  // yet.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].header("Authorization"), "<hidden>");
  // The log names a token by its order of issue instead of showing it. #1 went to the first row of
  // the table.
  EXPECT_EQ((*got)[0].token, "#2");
  EXPECT_EQ((*got)[1].token, "none");
  EXPECT_EQ((*got)[2].token, "unknown");

  // A revoked token is refused from then on.
  ASSERT_FALSE(sim->revokeTokens());
  // The same headers got a 200 above, so only the revocation can explain the 401.
  EXPECT_EQ(sim->call("GET", "/api/session/instance", "", api)->status, 401);
}

TEST_F(SimPlatformTest, TokenEndpointFailsOnDemand) {
  struct Case {
    const char* mode;
    long status;
    const char* contentType;
    bool emptyBody;
    const char* bodyHas;
  } cases[] = {
      {"invalid_credentials", 400, "application/json", false, "invalid_client"},
      {"unauthorized", 401, "text/plain", false, "not authorized"},
      {"unauthorized_empty", 401, "", true, ""},
      {"html", 200, "text/html", false, "<html>"},
      {"incomplete", 200, "application/json", false, "access_token"},
  };
  for (const Case& c : cases) {
    // An Error tests true when it holds a failure, so ASSERT_FALSE asserts success here and on the
    // other control calls.
    ASSERT_FALSE(sim->setOauth({{"mode", c.mode}, {"times", 1}}));
    auto r = sim->call("POST", "/api/oauth2", tokenBody(kClientId, kSecret), kForm);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.mode;
    EXPECT_THAT(r->contentType, StartsWith(c.contentType)) << c.mode;
    EXPECT_EQ(r->body.empty(), c.emptyBody) << c.mode;
    EXPECT_THAT(r->body, HasSubstr(c.bodyHas)) << c.mode;
    // The reply still has access_token, checked just above, so this mode is a well-formed answer
    // with a field left out, not a broken one.
    if (std::string(c.mode) == "incomplete") {
      EXPECT_THAT(r->body, ::testing::Not(HasSubstr("router_url")));
    }
    // "times": 1 puts the endpoint back to normal.
    EXPECT_EQ(sim->call("POST", "/api/oauth2", tokenBody(kClientId, kSecret), kForm)->status, 200);
  }

  // A redirect names the other host name of the simulator; the date can be skewed.
  ASSERT_FALSE(sim->setOauth({{"mode", "redirect"}, {"date_offset", -301}}));
  auto r = sim->call("POST", "/api/oauth2", tokenBody(kClientId, kSecret), kForm);
  ASSERT_TRUE(r.ok());
  auto j = parseJson(r->body);
  ASSERT_TRUE(j.ok());
  std::string port = std::to_string(sim->httpsPort());
  EXPECT_EQ((*j)["api_url"], "https://localhost:" + port);
  EXPECT_EQ((*j)["router_url"], "wss://localhost:" + port + "/router");
  EXPECT_FALSE(headerValue(r->headers, "Date").empty());

  // Sent as a raw control request over plain HTTP because setOauth() returns just an Error, and
  // the status and text are what is checked.
  auto bad = sim->call("POST", "/_sim/oauth", R"({"mode":"sideways"})", {}, false);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(bad->body, HasSubstr("mode"));
}

TEST_F(SimPlatformTest, AuditEntriesRefuseAppendsAtTheWrongOffset) {
  authenticate();
  auto created = post("/api/audit_entries",
                      std::string("audit_entry[auditee_href]=") + kHref +
                          "&audit_entry[summary]=" + queryEscape("boot: 1 of 2") +
                          "&notify=Notification&audit_entry[detail]=" + queryEscape("abc\n"));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string location = headerValue(created.headers, "Location");
  ASSERT_THAT(location, StartsWith("/api/audit_entries/"));
  // Takes what follows the last slash: "/api/audit_entries/12" gives "12".
  std::string id = location.substr(location.rfind('/') + 1);
  std::string append = "/api/audit_entries/" + id + "/append";

  // The steps run in order on one entry, and each offset counts on the bytes left by the steps
  // before. The entry starts with "abc\n", 4 bytes; "de" makes 6; an offset of 7 would then leave
  // a gap; the two-byte é and a newline make 9.
  struct Step {
    std::string body;
    long status;
  } steps[] = {
      {"offset=4&detail=" + queryEscape("de"), 204},
      {"offset=4&detail=" + queryEscape("de"), 409},  // a duplicate shows as a refusal
      {"offset=7&detail=x", 409},                     // so does a gap
      {"offset=6&notify=Notification&summary=" + queryEscape("done & dusted") +
           "&detail=" + queryEscape("\xc3\xa9\n"),
       204},
      {"offset=9", 204},  // nothing new, nothing refused
      {"offset=x9", 400},
  };
  for (const Step& s : steps) {
    SimHttpReply r = post(append, s.body);
    EXPECT_EQ(r.status, s.status) << s.body << ": " << r.body;
  }
  // Neither of these may touch the entry or add one: the first names an id that was not created,
  // the second lacks the auditee. The size check below confirms that a single entry exists.
  EXPECT_EQ(post("/api/audit_entries/999/append", "offset=0").status, 404);
  EXPECT_EQ(post("/api/audit_entries", "audit_entry[summary]=x").status, 400);

  auto entries = sim->auditEntries();
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  const SimAuditEntry& e = (*entries)[0];
  EXPECT_EQ(e.auditeeHref, kHref);
  EXPECT_EQ(e.summary, "done & dusted");
  EXPECT_EQ(e.text, "abc\nde\xc3\xa9\n");
  EXPECT_EQ(e.textBytes, 9u);
  // The creation and all six steps count, even the malformed one. Of the steps, three were
  // accepted (the one without new text included), two were refused with 409, and the 400 is in
  // neither count: 1 + 3 + 2 + 1 = 7.
  EXPECT_EQ(e.requests, 7u);
  EXPECT_EQ(e.appends, 3u);
  EXPECT_EQ(e.refused, 2u);
  // Reads the text by the second route, which returns the exact bytes instead of passing them
  // through JSON.
  EXPECT_EQ(*sim->auditText(e.id), "abc\nde\xc3\xa9\n");
}

TEST_F(SimPlatformTest, TagStoreKeepsNamesExactly) {
  authenticate();
  // Names with characters that have a meaning in a form body (space, &, =, %), some multi-byte
  // UTF-8, and a machine tag that is replaced later.
  const std::vector<std::string> names = {
      "plain", "with space", "a&b", "k=v", "100%", "caf\xc3\xa9 \xe2\x9c\x93", "ns:pred=1"};
  // The href must stay the first field: the replacement request below reuses this body cut at its
  // first '&', which leaves the href alone.
  std::string add = std::string("resource_hrefs[]=") + kHref;
  for (const auto& n : names) add += "&tags[]=" + queryEscape(n);
  ASSERT_EQ(post("/api/tags/multi_add", add).status, 204);

  // Asks through the agent's API, not the control API, and keeps the order of the reply. An
  // unexpected reply gives an empty list, so the comparison at the caller fails.
  auto list = [&] {
    SimHttpReply r = post("/api/tags/by_resource", std::string("resource_hrefs[]=") + kHref);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> got;
    auto j = parseJson(r.body);
    if (!j.ok() || !j->is_array() || j->size() != 1) return got;
    EXPECT_EQ((*j)[0]["links"],
              Json::parse(std::string(R"([{"rel":"resource","href":")") + kHref + "\"}]"));
    for (const Json& t : (*j)[0]["tags"]) got.push_back(t["name"]);
    return got;
  };
  EXPECT_EQ(list(), names);

  // A machine tag replaces the one of the same predicate; delete takes exact names.
  ASSERT_EQ(
      post("/api/tags/multi_add", add.substr(0, add.find('&')) + "&tags[]=ns%3Apred%3D2").status,
      204);
  // The names are escaped by hand: a%26b is "a&b" and 100%25 is "100%". "absent" was never added,
  // and naming it doesn't make the request fail.
  ASSERT_EQ(post("/api/tags/multi_delete", std::string("resource_hrefs[]=") + kHref +
                                               "&tags[]=a%26b&tags[]=100%25&tags[]=absent")
                .status,
            204);
  // Seven names less the two deleted leave five. ns:pred=2 stands where ns:pred=1 stood.
  EXPECT_THAT(list(),
              ElementsAre("plain", "with space", "k=v", "caf\xc3\xa9 \xe2\x9c\x93", "ns:pred=2"));
  auto stored = sim->tags();
  ASSERT_TRUE(stored.ok());
  // If the href were missing, operator[] would insert an empty list, so this fails with size 0
  // instead of throwing.
  EXPECT_EQ((*stored)[kHref].size(), 5u);

  // Malformed requests say what is wrong.
  SimHttpReply bad =
      post("/api/tags/multi_add", std::string("resource_hrefs[]=") + kHref + "&tags[]=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("tags[]"));
  EXPECT_EQ(post("/api/tags/by_resource", "tags[]=x").status, 400);
}

TEST_F(SimPlatformTest, BooterCallsCheckTheAgentIdentityAndAreRecorded) {
  authenticate();
  std::string agent = simAgentId(kClientId, kSecret);
  // This identity has a plausible shape but isn't the one derived from the credentials. The
  // refused call is also absent from calls() below.
  EXPECT_EQ(post("/api/trellum/booter/declare",
                 "agent_id=px-instance-0-client-7&wendrel_version=10&p_x_version=24")
                .status,
            400);
  EXPECT_EQ(post("/api/trellum/booter/declare", "agent_id=" + agent +
                                                    "&wendrel_version=10.0&p_x_version=24"
                                                    "&resource_uid=i+1")
                .status,
            204);
  SimHttpReply boot = post("/api/trellum/booter/get_boot_bundle", "agent_id=" + agent);
  EXPECT_EQ(boot.status, 200);
  // The whole text is compared, so the key order counts: "data" comes first here although the
  // scenario writes "json_class" first.
  EXPECT_EQ(boot.body, R"({"data":[],"json_class":"Pallix::ExecutableBundle"})");
  EXPECT_EQ(post("/api/trellum/booter/get_decommission_bundle", "agent_id=" + agent).status, 404);
  EXPECT_EQ(post("/api/trellum/scheduler/schedule_recipe",
                 "agent_id=" + agent + "&recipe_id=12&thread=default")
                .status,
            204);
  EXPECT_EQ(
      post("/api/trellum/state_recorder/record", "agent_id=" + agent + "&state=booting").status,
      200);
  EXPECT_EQ(post("/api/trellum/state_recorder/record",
                 "agent_id=" + agent + "&state=decommissioned&kind=reboot")
                .status,
            200);

  auto calls = sim->calls();
  ASSERT_TRUE(calls.ok());
  // Two for three booter and scheduler posts of these kinds: the refused declaration is left out.
  // Bundle fetches aren't listed, and state records are read through states().
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].kind, "declare");
  // It was sent as "i+1"; in a form body a plus sign stands for a space, so this shows that the
  // fields are stored decoded.
  EXPECT_EQ((*calls)[0].field("resource_uid"), "i 1");
  EXPECT_EQ((*calls)[1].kind, "recipe");
  EXPECT_EQ((*calls)[1].field("recipe_id"), "12");
  auto states = sim->states();
  ASSERT_TRUE(states.ok());
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].state, "booting");
  // A record sent without a kind reads back as nullopt, not as an empty string.
  EXPECT_EQ((*states)[0].kind, std::nullopt);
  EXPECT_EQ((*states)[1].state, "decommissioned");
  EXPECT_EQ((*states)[1].kind, "reboot");
  EXPECT_EQ((*states)[1].agentId, agent);

  // The metadata service answers on plain HTTP only.
  auto md = sim->call("GET", "/latest/meta-data/instance-id", "", {}, false);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->status, 200);
  EXPECT_EQ(md->body, "i-123");
  EXPECT_EQ(sim->call("GET", "/missing", "", {}, false)->body, "no such thing");
  // The same path over HTTPS, the default of call(), is unknown there.
  EXPECT_EQ(sim->call("GET", "/latest/meta-data/instance-id", "", {})->status, 404);
}

TEST_F(SimPlatformTest, FaultsAnswerInsteadOfTheEndpoint) {
  authenticate();
  SimFault once;
  once.path = "/api/trellum/booter/declare";
  once.status = 499;
  once.body = "unknown instance";
  // The fault is used up by the first request, so the second, with the same body, reaches the real
  // endpoint.
  once.times = 1;
  ASSERT_TRUE(sim->setFault(once).ok());
  std::string body =
      "agent_id=" + simAgentId(kClientId, kSecret) + "&wendrel_version=10&p_x_version=24";
  SimHttpReply first = post("/api/trellum/booter/declare", body);
  EXPECT_EQ(first.status, 499);
  EXPECT_EQ(first.body, "unknown instance");
  EXPECT_EQ(post("/api/trellum/booter/declare", body).status, 204);

  // A fault can pick requests by their body: only the declaration of another version is hit.
  SimFault picky;
  // No limit is set on this fault, so it stays until clearFaults() below.
  picky.path = "/api/trellum/booter/declare";
  picky.bodyContains = "wendrel_version=11";
  picky.status = 498;
  ASSERT_TRUE(sim->setFault(picky).ok());
  EXPECT_EQ(post("/api/trellum/booter/declare", body).status, 204);
  std::string other = body;
  // 18 is the length of "wendrel_version=10". The agent identity is left alone, so the version is
  // all that tells the two bodies apart.
  other.replace(other.find("wendrel_version=10"), 18, "wendrel_version=11");
  EXPECT_EQ(post("/api/trellum/booter/declare", other).status, 498);
  ASSERT_FALSE(sim->clearFaults());

  // A fraction of the appends fail at random, as 503s and as dropped connections; a dropped
  // request is not applied, so the text held stays exactly what was accepted.
  SimFault flaky;
  // The trailing slash keeps the fault off the creation request, whose path is
  // "/api/audit_entries"; only the paths below it are hit.
  flaky.path = "/api/audit_entries/";
  flaky.prefix = true;
  flaky.fraction = 0.5;
  ASSERT_TRUE(sim->setFault(flaky).ok());
  SimHttpReply created = post("/api/audit_entries", std::string("audit_entry[auditee_href]=") +
                                                        kHref + "&audit_entry[summary]=x");
  ASSERT_EQ(created.status, 201);
  // 19 is the length of "/api/audit_entries/", so the id remains.
  std::string id = headerValue(created.headers, "Location").substr(19);
  int ok = 0, unavailable = 0, dropped = 0;
  std::string expected;
  // The checks after the loop need each outcome at least once. At a fraction of 0.5, sixty rounds
  // give about thirty failures to share between 503s and drops.
  for (int i = 0; i < 60; ++i) {
    // Goes through sim->call() because post() would count each dropped connection as a test
    // failure.
    SimHeaders h = kForm;
    h.emplace_back("Authorization", "Bearer " + token_);
    h.emplace_back("X-API-VERSION", "1.5");
    std::string line = "line " + std::to_string(i) + "\n";
    auto r =
        sim->call("POST", "/api/audit_entries/" + id + "/append",
                  "offset=" + std::to_string(expected.size()) + "&detail=" + queryEscape(line), h);
    if (!r.ok()) {
      ++dropped;
    } else if (r->status == 503) {
      ++unavailable;
    } else if (r->status == 204) {
      ++ok;
      expected += line;
    }
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(unavailable, 0);
  EXPECT_GT(dropped, 0);
  // Also catches a failed request that was applied all the same: the next append would then get a
  // 409, which no counter takes, and the sum would fall short.
  EXPECT_EQ(ok + unavailable + dropped, 60);
  EXPECT_EQ(*sim->auditText(std::stoull(id)), expected);
  auto recorded = sim->requests("/api/audit_entries/" + id);
  ASSERT_TRUE(recorded.ok());
  int droppedRecords = 0;
  for (const auto& r : *recorded) droppedRecords += r.status == -1 ? 1 : 0;
  // A drop is seen from both sides: the client got no reply, and the log shows the request with
  // status -1.
  EXPECT_EQ(droppedRecords, dropped);

  // A path alone says nothing about how to answer, and such a fault is refused.
  auto bad = sim->call("POST", "/_sim/faults", R"({"path":"/x"})", {}, false);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
}

TEST_F(SimPlatformTest, MalformedRequestsAreAnsweredNotFatal) {
  authenticate();
  // Wrong content type, bad escapes, an unknown path and a wrong method, then the simulator
  // still serves.
  SimHeaders json = {{"Authorization", "Bearer " + token_},
                     {"X-API-VERSION", "1.5"},
                     {"Content-Type", "application/json"}};
  // The token and API version are valid, so the content type is what the 400 is about; the answer
  // names the type it wants.
  auto wrongType = sim->call("POST", "/api/audit_entries", "{}", json);
  ASSERT_TRUE(wrongType.ok());
  EXPECT_EQ(wrongType->status, 400);
  EXPECT_THAT(wrongType->body, HasSubstr("application/x-www-form-urlencoded"));
  EXPECT_EQ(post("/api/audit_entries", "audit_entry[auditee_href]=%G1").status, 400);
  EXPECT_EQ(post("/api/nowhere", "").status, 404);
  // The path exists but takes POST, hence 405 and not the 404 of an unknown path.
  EXPECT_EQ(sim->call("GET", "/api/oauth2")->status, 405);
  EXPECT_EQ(sim->call("POST", "/api/oauth2", "%%%", kForm)->status, 400);
  // Comes last on purpose: an answer here shows that the process survived all the requests above.
  EXPECT_EQ(sim->call("GET", "/_sim/requests", "", {}, false)->status, 200);
}

}  // namespace
}  // namespace wdl::e2e
