// The local listener from outside, as a local tool uses it: plain curl with the port and secret
// from the secret file.
#include <sys/stat.h>

#include <future>

#include "agent_fixture.h"
#include "base/json.h"

namespace wdl::e2e {
namespace {

struct CurlReply {
  // Stays 0 when the output can't be split, so a comparison with a real HTTP code fails.
  int status = 0;
  std::string body;
};

class LocalInterfaceTest : public AgentSimTest {
 protected:
  // The assertions here only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. It
  // must run before curl(), which needs port_ and secret_.
  void startAndReadSecret() {
    startAgent({"-norr"});
    ASSERT_TRUE(awaitOutput("Proxy: "));
    ASSERT_TRUE(readLocalSecret());
  }
  std::string secretPath() const { return root_ + "/ProgramData/Pallix/Wendrel/secret"; }

  // curl with the secret (unless withSecret is false) and the extra arguments.
  CurlReply curl(const std::string& path, std::vector<std::string> extra = {},
                 bool withSecret = true) {
    // --path-as-is keeps curl from collapsing "../" itself, so the agent sees the path as written.
    // -w appends a newline and the status code after the body.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--path-as-is", "-o", "-", "-w",
                                     "\n%{http_code}"};
    if (withSecret) argv.insert(argv.end(), {"-H", "X-WDL-Secret: " + secret_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + port_ + path);
    RunResult r = runProcess(argv, {{"PATH", "/usr/bin:/bin"}});
    // Without -f curl also exits 0 on a 401 or 404, so this trips on failures to run or to get a
    // response, not on refusals.
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    // The last newline is the one -w added, so a body keeps its own: "missing\n\n401" splits into
    // "missing\n" and 401.
    size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }
};

TEST_F(LocalInterfaceTest, SecretFileAndLocalApi) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  struct stat st {};
  ASSERT_EQ(::stat(secretPath().c_str(), &st), 0);
  if (agentPlatform().windows) {
    // Wine keeps an access list as the file's mode: the owner and the group of Administrators
    // (owner and group bits), and for everyone else nothing.
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
  } else {
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_EQ(secret_.size(), 24u);
  EXPECT_TRUE(awaitOutput("Proxy: " + port_ + " " + secret_.substr(0, 5) + "..."));
  EXPECT_EQ(agent->out().find(secret_), std::string::npos);

  CurlReply proc = curl("/wdl/proc");
  EXPECT_EQ(proc.status, 200);
  Result<Json> vars = parseJson(proc.body);
  ASSERT_TRUE(vars.ok()) << proc.body;
  EXPECT_EQ((*vars)["version"], agentShortVersion());
  EXPECT_EQ((*vars)["protocol_version"], "24");
  EXPECT_EQ((*vars)["bin_path"], agentPlatform().binary);
  EXPECT_EQ(curl("/wdl/proc/version").body, agentShortVersion());

  EXPECT_EQ(curl("/wdl/env/GREETING", {"-X", "PUT", "--data-binary", "hello"}).status, 200);
  EXPECT_EQ(curl("/wdl/env").body, R"({"GREETING":"hello"})");

  CurlReply missing = curl("/wdl/proc", {}, false);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "X-WDL-Secret is missing\n");
  // Without the secret only the collectd prefix is open, and it leads nowhere else.
  for (std::string path :
       {"/wdl/metrova/collectd/../../env", "/wdl/metrova/collectd%2F..%2F..%2Fenv"}) {
    CurlReply r = curl(path, {}, false);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}") << path;
  }
}

TEST_F(LocalInterfaceTest, ProxyCarriesTheAgentsCredentialsOnly) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  // The agent asks for its own instance during startup; dropping those records lets the count of 1
  // below cover the proxied request alone.
  ASSERT_TRUE(sim->clearRequests().ok());
  CurlReply self = curl("/api/session/instance",
                        {"-H", "Authorization: Bearer caller-token", "-H", "Cookie: caller=1"});
  EXPECT_EQ(self.status, 200);
  EXPECT_NE(self.body.find(kSelfHref), std::string::npos) << self.body;
  curl("/router/anything");
  auto api = received("/api/session/instance");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_TRUE(api[0].token.starts_with("#")) << api[0].token;  // the agent's own token
  EXPECT_EQ(api[0].header("Cookie"), "");
  EXPECT_EQ(api[0].header("X-WDL-Secret"), "");
  EXPECT_EQ(api[0].header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(api[0].header("X-API-VERSION"), "1.5");
  auto router = received("/router/anything");
  ASSERT_EQ(router.size(), 1u);
  EXPECT_EQ(router[0].header("X-API-VERSION"), "2.0");
}

TEST_F(LocalInterfaceTest, SlowProxiedRequestsDoNotWaitForEachOther) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  SimFault slow;
  slow.path = "/api/slow";
  // One fault answers both /api/slow/a and /api/slow/b.
  slow.prefix = true;
  slow.status = 200;
  slow.body = "late";
  // Must stay above the 2.5 s limit checked at the end: requests handled in turn would arrive at
  // least 3 s apart, while parallel ones differ only by curl's startup.
  slow.delayMs = 3000;
  ASSERT_TRUE(sim->setFault(slow).ok());
  // The explicit launch policy matters: a deferred call would run only inside get(), one after the
  // other, whatever the agent does.
  auto a = std::async(std::launch::async, [&] { return curl("/api/slow/a"); });
  auto b = std::async(std::launch::async, [&] { return curl("/api/slow/b"); });
  EXPECT_EQ(a.get().body, "late");
  EXPECT_EQ(b.get().body, "late");
  auto got = received("/api/slow/");
  ASSERT_EQ(got.size(), 2u);
  // Had the second waited for the first, it would have arrived after the first's delay.
  EXPECT_LT(std::abs(got[1].time - got[0].time), 2.5);
}

}  // namespace
}  // namespace wdl::e2e
