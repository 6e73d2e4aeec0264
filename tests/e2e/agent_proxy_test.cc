// The real binary behind a real proxy that demands Basic credentials. The proxy opens its
// connections from 127.0.0.2, so the simulator's record of each request's peer tells what came
// through the tunnel and what went direct.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agent_fixture.h"
#include "unit/net/ws_tinyproxy.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using wdl::testing::TinyProxy;

constexpr char kProxiedFrom[] = "127.0.0.2:";

class AgentProxyTest : public AgentSimTest {
 protected:
  void SetUp() override {
    AgentSimTest::SetUp();
    ASSERT_FALSE(TinyProxy::binary().empty())
        << "tinyproxy is not installed; ./run setup installs it";
  }

  std::string proxyArg(const TinyProxy& proxy, const std::string& password) {
    return "http://agent:" + password + "@127.0.0.1:" + std::to_string(proxy.port());
  }
};

TEST_F(AgentProxyTest, EveryPlatformRequestGoesThroughTheProxy) {
  TinyProxy proxy("agent", "s3cret", "127.0.0.2");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  startOperationalAgent({"-http_proxy", proxyArg(proxy, "s3cret")});

  // Token, instance and declaration have happened once the main loop is entered; then the log's
  // audit entry is created and the router connected. Not the main loop's line in the log entry:
  // over a slow start-up the log's requests can use up the burst of audit slots before it, and
  // it then waits 50 s for the next.
  ASSERT_TRUE(awaitOutput("Entering main loop"));
  ASSERT_TRUE(eventually(
      [&] {
        auto router = sim->router();
        auto entries = sim->auditEntries(false);
        return router.ok() && router->openConnections() == 1 && entries.ok() &&
               logEntryOf(*entries);
      },
      kAgentTimeout))
      << agent->out() << proxy.log();

  std::vector<SimRequest> all = received("/");
  std::set<std::string> paths;
  for (const SimRequest& r : all) {
    if (r.scheme != "https") {
      // The cloud's metadata service is link-local and never proxied.
      EXPECT_EQ(r.peer.rfind("127.0.0.1:", 0), 0u) << r.method << " " << r.path << " " << r.peer;
      continue;
    }
    paths.insert(r.path);
    EXPECT_EQ(r.peer.rfind(kProxiedFrom, 0), 0u)
        << r.method << " " << r.path << " came from " << r.peer << ", not through the proxy";
  }
  for (const char* path : {"/api/oauth2", "/api/session/instance", "/router/connect"}) {
    EXPECT_EQ(paths.count(path), 1u) << path;
  }
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
    return p.starts_with("/api/audit_entries");
  }));
  EXPECT_THAT(agent->out(), HasSubstr("Using external proxy at 127.0.0.1:"));
  EXPECT_EQ(agent->out().find("s3cret"), std::string::npos) << "the password is never logged";
}

TEST_F(AgentProxyTest, WrongCredentialsReachNothing) {
  TinyProxy proxy("agent", "s3cret", "127.0.0.2");
  ASSERT_TRUE(proxy.running()) << proxy.log();
  startOperationalAgent({"-http_proxy", proxyArg(proxy, "wrong")});
  // tinyproxy refuses the tunnel with 401.
  ASSERT_TRUE(awaitOutput("HTTP POST error '/api/oauth2'"));
  EXPECT_THAT(agent->out(), HasSubstr("CONNECT tunnel failed"));
  for (const SimRequest& r : received("/")) {
    EXPECT_NE(r.scheme, "https") << r.path << " reached the platform without the proxy";
  }
}

}  // namespace
}  // namespace wdl::e2e
