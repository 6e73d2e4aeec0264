// Self-upgrade from outside: curl with the secret file posts the new executable's path; the agent
// runs it in self-check mode first and answers with the outcome.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;

class UpgradeTest : public AgentSimTest {
 protected:
  struct Reply {
    int status = 0;
    std::string contentType, body;
  };

  void startAndReadSecret() {
    startOperationalAgent();
    ASSERT_TRUE(awaitOutput("Entering main loop"));
    ASSERT_TRUE(readLocalSecret());
  }

  Reply upgrade(const std::string& exec) {
    RunResult r = runProcess({"/usr/bin/curl", "-sS", "-o", "-", "-w", "\n%{content_type}\n%{http_code}",
                              "-H", "X-WDL-Secret: " + secret_, "--data-urlencode", "exec=" + exec,
                              "http://127.0.0.1:" + port_ + "/wdl/upgrade"},
                             {{"PATH", "/usr/bin:/bin"}}, std::chrono::minutes(3));
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    size_t codeAt = r.out.rfind('\n');
    size_t typeAt = codeAt == std::string::npos ? codeAt : r.out.rfind('\n', codeAt - 1);
    if (typeAt == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + codeAt + 1), r.out.substr(typeAt + 1, codeAt - typeAt - 1),
            r.out.substr(0, typeAt)};
  }

};

TEST_F(UpgradeTest, FailedSelfCheckIsRefusedWithItsOutputInTheLog) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  const std::string bad = root_ + "/bad-wendrel";
  std::ofstream(bad) << "#!/bin/sh\necho \"checking $*\"\necho broken\nexit 2\n";
  ASSERT_EQ(::chmod(bad.c_str(), 0755), 0);
  Reply r = upgrade(bad);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Self-upgrade failed in self-check: exit status 2\n");
  EXPECT_TRUE(awaitOutput("SELFCHECK> checking -selfcheck"));
  EXPECT_THAT(agent->out(), HasSubstr("SELFCHECK> broken"));

  Reply notExecutable = upgrade(root_);
  EXPECT_EQ(notExecutable.status, 400);
  EXPECT_EQ(notExecutable.body, "exec= is not a regular file: " + root_ + "\n");
}

TEST_F(UpgradeTest, AgentsOwnBinaryPassesAndTheAgentContinuesOn) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  Reply r = upgrade(wendrelBin());
  EXPECT_EQ(r.status, 200) << r.body << agent->out();
  EXPECT_EQ(r.body, "Self-upgrade self-check successful.");
  EXPECT_TRUE(awaitOutput("*** Continuing on (version " + agentVersionText() + ")"));
  EXPECT_THAT(agent->out(), HasSubstr("Self-upgrade is not yet supported on Windows"));
}

}  // namespace
}  // namespace wdl::e2e
