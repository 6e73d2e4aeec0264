// Monitoring from outside: the simulator's Metrova host on its own, then a plugin written for
// collectd's exec plugin, set up with curl through the local API as an operator would, whose values
// reach the Metrova host through the real agent beside the machine's own figures.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <iostream>

#include "agent_fixture.h"
#include "base/json.h"

namespace wdl::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kMetrovaId[] = "demo-monitoring-id";  // the demo instance's monitoring id

SimHeaders platformHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"X-API-VERSION", "1.5"},
          {"Content-Type", "text/plain"}};
}

// What the simulator kept of the uploads: series by identifier, and the refused lines.
Json metrovaData(SimHarness& sim) {
  auto r = sim.call("GET", "/_sim/metrova");
  if (!r.ok() || r->status != 200) return Json::object();
  auto j = parseJson(r->body);
  return j.ok() ? *j : Json::object();
}

TEST(SimMetrovaHost, KeepsParsedValuesAndServesNothingElse) {
  auto started = SimHarness::start(SimHarness::demoScenario());
  ASSERT_TRUE(started.ok()) << started.error().message();
  SimHarness& sim = **started;
  auto tokenReply = sim.call("POST", "/api/oauth2",
                             "grant_type=client_credentials&client_id=" + std::string(kClientId) +
                                 "&client_secret=" + kClientSecret +
                                 "&p_x_version=24&wendrel_version=10.0.0",
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(tokenReply.ok() && tokenReply->status == 200);
  const std::string token = (*parseJson(tokenReply->body))["access_token"].get<std::string>();
  const std::string push = "/push/acct/60073/collectdv5";

  auto ok = sim.callMetrova("POST", push,
                            "PUTVAL h/cpu-0/cpu-idle interval=20 1700000000:1.25e+07\n"
                            "PUTVAL \"h/exec-x/if_octets-eth0\" N:1:U\n",
                            platformHeaders(token));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 204) << ok->body;
  Json data = metrovaData(sim);
  EXPECT_EQ(data["series"]["h/cpu-0/cpu-idle"]["samples"][0]["values"][0], 1.25e7);
  EXPECT_EQ(data["series"]["h/cpu-0/cpu-idle"]["samples"][0]["time"], 1700000000);
  EXPECT_EQ(data["series"]["h/exec-x/if_octets-eth0"]["samples"][0]["values"],
            Json::parse("[1, null]"));

  struct Refused {
    std::string body;
    std::string why;
  };
  for (const Refused& c : std::vector<Refused>{
           {"PUTVAL h/cpu/cpu-idle 1700000000:x\n", "bad value x"},
           {"PUTVAL h/cpu 1700000000:1\n", "identifier is not host/plugin/type"},
           {"PUTVAL h/cpu/cpu-idle interval=0 1:1\n", "bad interval"},
           {"PUTVAL h/a/b 1:1\nGARBAGE\n", "line 2: not PUTVAL"},
       }) {
    auto r = sim.callMetrova("POST", push, c.body, platformHeaders(token));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_NE(r->body.find(c.why), std::string::npos) << r->body;
  }
  EXPECT_EQ(metrovaData(sim)["rejected"].size(), 4u);

  // A token is needed, and each host serves only its own endpoints.
  EXPECT_EQ(sim.callMetrova("POST", push, "PUTVAL h/a/b 1:1\n")->status, 401);
  auto onApi = sim.call("POST", push, "PUTVAL h/a/b 1:1\n", platformHeaders(token));
  EXPECT_EQ(onApi->status, 404);
  auto apiOnMetrova =
      sim.callMetrova("GET", "/api/session/instance", "", platformHeaders(token));
  EXPECT_EQ(apiOnMetrova->status, 404);
}

struct CurlReply {
  int status = 0;
  std::string body;
};

class AgentMonitoringTest : public AgentSimTest {
 protected:
  void startAndReadSecret() {
    startOperationalAgent({"-norr"});
    ASSERT_TRUE(awaitOutput("Proxy: "));
    ASSERT_TRUE(readLocalSecret());
  }

  // curl against the local API with the secret, as a local tool calls it.
  CurlReply curl(const std::string& method, const std::string& pathAndQuery,
                 const std::string& textBody = "") {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o", "-", "-w", "\n%{http_code}",
                                     "-X", method, "-H", "X-WDL-Secret: " + secret_};
    if (!textBody.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: text/plain", "--data-binary", textBody});
    }
    argv.push_back("http://127.0.0.1:" + port_ + pathAndQuery);
    RunResult r = runProcess(argv, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.exitStatus, 0) << "curl is needed for this test (Debian package curl): " << r.err;
    const size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::atoi(r.out.c_str() + cut + 1), r.out.substr(0, cut)};
  }

};

TEST_F(AgentMonitoringTest, ExecPluginValuesReachTheMetrovaHostThroughTheAgent) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  // A plugin of the kind collectd's documentation shows, unchanged.
  const std::string plugin = root_ + "/magic.sh";
  std::ofstream(plugin) << R"(#!/bin/sh
HOSTNAME="${COLLECTD_HOSTNAME:-localhost}"
INTERVAL="${COLLECTD_INTERVAL:-60}"
while true; do
  echo "PUTVAL \"$HOSTNAME/exec-magic/gauge-magic_level\" interval=$INTERVAL N:42"
  sleep 1
done
)";
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);

  CurlReply added = curl("PUT", "/wdl/metrova/exec/magic?executable=" + plugin);
  EXPECT_EQ(added.status, 204) << added.body;
  CurlReply enabled = curl("PUT", "/wdl/metrova/control?enable_monitoring=ALL");
  EXPECT_EQ(enabled.status, 200) << enabled.body;
  // Stored under its canonical name, whatever the case it was given in.
  EXPECT_EQ(curl("GET", "/wdl/metrova/control").body,
            R"({"enable_monitoring":"all", "metrova_id":"demo-monitoring-id"})");

  // The first cycle runs at once with the machine's figures; the plugin's lines come with the
  // next one, an interval (20 s) later.
  const std::string pluginSeries = std::string(kMetrovaId) + "/exec-magic/gauge-magic_level";
  Json data;
  ASSERT_TRUE(eventually(
      [&] {
        data = metrovaData(*sim);
        return data["series"].contains(pluginSeries);
      },
      90s))
      << data.dump() << "\n"
      << agent->out();
  EXPECT_EQ(data["series"][pluginSeries]["samples"][0]["values"], Json::parse("[42]"));
  EXPECT_EQ(data["series"][pluginSeries]["samples"][0]["interval"], 20);
  EXPECT_TRUE(data["rejected"].empty()) << data["rejected"].dump();
  bool memory = false;
  for (const auto& [id, series] : data["series"].items()) {
    if (id.starts_with(std::string(kMetrovaId) + "/memory/")) memory = true;
  }
  EXPECT_TRUE(memory) << data.dump();
  for (const SimRequest& r : received("/push/")) {
    EXPECT_EQ(r.path, "/push/acct/60073/collectdv5");
    EXPECT_EQ(r.status, 204);
  }
  EXPECT_TRUE(awaitOutput("Metrova returned 204 for https://" + sim->metrovaHost() +
                          "/push/acct/60073/collectdv5"));
  auto tags = sim->tags();
  ASSERT_TRUE(tags.ok());
  EXPECT_THAT((*tags)[kSelfHref], ::testing::IsSupersetOf({"px_monitoring:state=auth",
                                                           "px_monitoring:util=v2"}));

  // A local tool's own PUTVAL text goes through the agent to the same host.
  EXPECT_EQ(curl("GET", "/wdl/metrova/hostname").body, sim->metrovaHost());
  CurlReply passed = curl("POST", "/wdl/metrova/collectdv5",
                          "PUTVAL demo-monitoring-id/exec-local/gauge-x interval=20 N:7\n");
  EXPECT_EQ(passed.status, 204) << passed.body;
  EXPECT_EQ(metrovaData(*sim)["series"]["demo-monitoring-id/exec-local/gauge-x"]["samples"][0]
                               ["values"],
            Json::parse("[7]"));

  EXPECT_EQ(curl("GET", "/wdl/metrova/exec").body,
            "{\"magic\":{\"executable\":\"" + plugin + "\"}}");
  EXPECT_EQ(curl("DELETE", "/wdl/metrova/exec/magic").status, 204);
  EXPECT_TRUE(awaitOutput("Plugin has been removed: magic"));
  EXPECT_EQ(curl("PUT", "/wdl/metrova/control?enable_monitoring=none").status, 200);
  EXPECT_TRUE(awaitOutput("Monitoring loop stopping"));
}

// The machine's own figures at the level "all", from what the system answers: on Linux /proc gives
// processors and memory, and its mount points are no drive letters; under Wine WMI gives memory
// and drives, and no rows of its performance classes (processors, network interfaces).
TEST_F(AgentMonitoringTest, SystemCollectorsReportWhatTheSystemAnswers) {
  ASSERT_NO_FATAL_FAILURE(startAndReadSecret());
  EXPECT_EQ(curl("PUT", "/wdl/metrova/control?enable_monitoring=all").status, 200);
  const std::string host = std::string(kMetrovaId) + "/";
  auto has = [](const Json& data, const std::string& id) { return data["series"].contains(id); };
  Json data;
  ASSERT_TRUE(eventually(
      [&] {
        data = metrovaData(*sim);
        return has(data, host + "memory/memory-free") && has(data, host + "memory/memory-used");
      },
      90s))
      << data.dump() << "\n"
      << agent->out();
  const double free = data["series"][host + "memory/memory-free"]["samples"][0]["values"][0];
  const double used = data["series"][host + "memory/memory-used"]["samples"][0]["values"][0];
  EXPECT_GT(free, 0);
  EXPECT_GT(used, 0);
  EXPECT_TRUE(data["rejected"].empty()) << data["rejected"].dump();

  const bool windows = agentPlatform().windows;
  EXPECT_EQ(has(data, host + "cpu-0/cpu-idle"), !windows) << data.dump();
  EXPECT_EQ(has(data, host + "df-C/df_complex-free"), windows) << data.dump();
  EXPECT_EQ(has(data, host + "df-C/df_complex-used"), windows) << data.dump();
  if (windows) {
    std::cout << "[ NOTE     ] Wine's WMI answers Win32_PerfRawData_PerfOS_Processor and "
                 "Win32_PerfRawData_Tcpip_NetworkInterface with no rows: no cpu-N or interface-"
                 "figures\n";
  }
  for (const auto& [id, series] : data["series"].items()) {
    EXPECT_TRUE(id.starts_with(host + "cpu-") || id.starts_with(host + "memory/") ||
                id.starts_with(host + "df-") || id.starts_with(host + "interface-"))
        << id;
  }
  EXPECT_THAT(agent->out(), Not(HasSubstr("query failed with")));
}

}  // namespace
}  // namespace wdl::e2e
