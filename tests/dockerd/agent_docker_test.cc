// The whole agent against a real engine, driven with curl through the local API as an operator
// would: the "px_docker" tags reach the simulator's tag store and follow the engine's events, the
// container figures reach its Metrova host, and "none" takes the tags away again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent_fixture.h"
#include "base/json.h"
#include "docker/tags.h"
#include "docker_engine.h"
#include "support/eventually.h"

namespace wdl::dockerd {
namespace {

using namespace std::chrono_literals;
using e2e::RunResult;
using wdl::testing::eventually;

// Drives the agent from outside, through one switch-on and switch-off of Docker tracking. SetUp
// brings up the simulator fixture and then the engine; startAndReadSecret starts the agent and
// fills port_ and secret_, which curl() needs for every request. The test moves the setting from
// none to tags, to all and back to none, checking the control reply at once but polling the
// simulator for effects that arrive later. CurlReply carries one answer, with status 0 when curl's
// output could not be split.
struct CurlReply {
  int status = 0;
  std::string body;
};

class AgentDockerTest : public e2e::AgentSimTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the test can rely on a running
  // engine that holds tiny:1.
  void SetUp() override {
    e2e::AgentSimTest::SetUp();
    Error err = engine.Start();
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(engine.importImage("tiny:1").ok());
  }

  // An ASSERT in a helper returns from the helper only, so callers wrap this one in
  // ASSERT_NO_FATAL_FAILURE.
  void startAndReadSecret() {
    startOperationalAgent({"-norr"});
    ASSERT_TRUE(awaitOutput("Proxy: "));
    const std::string text = e2e::readFile(root_ + "/ProgramData/Pallix/Wendrel/secret");
    const size_t nl = text.find('\n');
    ASSERT_TRUE(text.starts_with("PX_WDL_PORT=") && nl != std::string::npos) << text;
    // The key "PX_WDL_PORT=" is 12 characters long. With "PX_WDL_PORT=8080" as the first line, nl
    // is 16 and the port is the 4 characters from index 12.
    port_ = text.substr(12, nl - 12);
    // Skips the newline and a 14-character key on the second line, and leaves out the file's last
    // character, the closing newline.
    secret_ = text.substr(nl + 1 + 14, text.size() - nl - 1 - 14 - 1);
  }

  CurlReply curl(const std::string& method, const std::string& pathAndQuery) {
    // The -w format puts a newline and the status code after the body. Without -f, curl exits with
    // 0 for a 400 as well, so a non-zero exit means the request itself failed.
    RunResult r = e2e::runProcess({"/usr/bin/curl", "-sS", "-o", "-", "-w", "\n%{http_code}",
                                   "-X", method, "-H", "X-WDL-Secret: " + secret_,
                                   "http://127.0.0.1:" + port_ + pathAndQuery},
                                  {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    // Searching from the end keeps newlines inside the body intact: "{}\n200" gives status 200 and
    // body "{}".
    const size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

  // The instance's tags in the simulator's store.
  std::vector<std::string> platformTags() {
    auto all = sim->tags();
    return all.ok() ? (*all)[e2e::kSelfHref] : std::vector<std::string>{};
  }
  bool hasTagStartingWith(const std::string& prefix) {
    std::vector<std::string> tags = platformTags();
    return std::any_of(tags.begin(), tags.end(),
                       [&](const std::string& t) { return t.starts_with(prefix); });
  }
  // Streamed into assertions, so it is built only when one fails.
  std::string described() {
    std::string out = "platform tags:\n";
    for (const std::string& t : platformTags()) out += "  " + t + "\n";
    return out + "agent:\n" + agent->out();
  }

  DockerEngine engine;
  std::string port_, secret_;
};

TEST_F(AgentDockerTest, OperatorSwitchesTrackingOnAndOffWithCurl) {
  // Started before tracking is switched on, unlike "job" below, which appears while the tracker is
  // running.
  Result<std::string> web = engine.runSleeper("web", "tiny:1", {"-m", "64m"});
  ASSERT_TRUE(web.ok()) << web.error().message();
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());

  EXPECT_EQ(curl("GET", "/wdl/docker/control").body, R"({"enable_docker":"none","docker_host":""})");
  CurlReply bad = curl("PUT", "/wdl/docker/control?enable_docker=some");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("enable_docker parameter is not in ")) << bad.body;

  // The mixed-case "Tags" is deliberate: the setting must read back in lower case.
  CurlReply on = curl("PUT", "/wdl/docker/control?enable_docker=Tags&docker_host=" +
                                 engine.endpoint());
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(curl("GET", "/wdl/docker/control").body,
            R"({"enable_docker":"tags","docker_host":")" + engine.endpoint() + "\"}");
  // The engine reports container names with a leading slash, hence "/web".
  const std::string webPrefix = docker::containerPrefix(*web) + "[\"/web\",";
  ASSERT_TRUE(eventually(
      [&] { return hasTagStartingWith("px_docker:host=") && hasTagStartingWith(webPrefix); }, 60s))
      << described();

  // Events: a new container is tagged, and untagged once it dies.
  Result<std::string> job = engine.runSleeper("job", "tiny:1");
  ASSERT_TRUE(job.ok()) << job.error().message();
  const std::string jobPrefix = docker::containerPrefix(*job);
  ASSERT_TRUE(eventually([&] { return hasTagStartingWith(jobPrefix); }, 60s)) << described();
  ASSERT_TRUE(engine.docker({"kill", "job"}).ok());
  ASSERT_TRUE(eventually([&] { return !hasTagStartingWith(jobPrefix); }, 60s)) << described();

  // Container figures with monitoring: the first cycle runs as monitoring starts.
  EXPECT_EQ(curl("PUT", "/wdl/docker/control?enable_docker=all&docker_host=" + engine.endpoint()).status, 200);
  EXPECT_EQ(curl("PUT", "/wdl/metrova/control?enable_monitoring=util").status, 200);
  const std::string cpuSeries = "demo-monitoring-id/web-cpu/cpu-total";
  // Declared outside the lambda so that the last reply parsed serves both the failure message and
  // the checks after the wait.
  Json data;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = sim->call("GET", "/_sim/metrova");
        if (!r.ok()) return false;
        auto j = parseJson(r->body);
        if (j.ok()) data = *j;
        return j.ok() && (*j)["series"].contains(cpuSeries);
      },
      60s))
      << data.dump() << "\n"
      << described();
  EXPECT_TRUE(data["series"].contains("demo-monitoring-id/web-memory/memory-usage"));
  // The simulator must not have turned down any of the figures sent.
  EXPECT_TRUE(data["rejected"].empty()) << data["rejected"].dump();

  // Lowered to none at run time: the namespace goes at once, not at the next start.
  EXPECT_EQ(curl("PUT", "/wdl/docker/control?enable_docker=none&docker_host=" + engine.endpoint())
                .status, 200);
  ASSERT_TRUE(eventually([&] { return !hasTagStartingWith("px_docker:"); }, 60s)) << described();
  // Switching tracking off keeps the engine address in the settings.
  EXPECT_EQ(curl("GET", "/wdl/docker/control").body,
            R"({"enable_docker":"none","docker_host":")" + engine.endpoint() + "\"}");
}

}  // namespace
}  // namespace wdl::dockerd
