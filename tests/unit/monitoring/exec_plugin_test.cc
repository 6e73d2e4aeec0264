// A plugin written for collectd's exec plugin runs unchanged: it reads COLLECTD_HOSTNAME and
// COLLECTD_INTERVAL and prints PUTVAL lines in a loop, here through the PowerShell stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "monitoring/daemon.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::monitoring {
namespace {

using namespace std::chrono_literals;
using wdl::testing::eventually;

TEST(ExecPlugin, CollectdStylePluginRunsUnderTheAgent) {
  const std::string bin = std::string(WDL_FIXTURES_DIR) + "/bin";
  ASSERT_TRUE(std::filesystem::exists(bin + "/powershell")) << "the PowerShell stand-in is missing";
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  const std::string dir = std::filesystem::temp_directory_path() / "wdl-exec-plugin-XXXXXX";
  // mkdtemp replaces the X's in place and so needs a writable string; from here on tmpl holds the
  // real directory name.
  std::string tmpl = dir;
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string script = tmpl + "/it's a plugin.sh";  // a quote in the path, as on Windows
  std::ofstream(script) << R"(#!/bin/sh
HOSTNAME="${COLLECTD_HOSTNAME:-localhost}"
INTERVAL="${COLLECTD_INTERVAL:-60}"
while sleep 0.05; do
  VALUE=42
  echo "PUTVAL \"$HOSTNAME/exec-magic/gauge-magic_level\" interval=$INTERVAL N:$VALUE"
done
)";

  testing::LogCapture log;
  std::vector<std::string> bodies;
  std::mutex mu;
  auto daemon = Daemon::NewDaemon(
      20s, "71", "AB-12345678",
      [&](const std::string&, const std::string&, const std::string& body) {
        std::lock_guard<std::mutex> lock(mu);
        bodies.push_back(body);
        return std::make_pair(204, std::string());
      },
      {{"PATH", "/usr/bin:/bin"}});
  daemon->AddPlugin("magic", script, {});
  // Start does nothing at level 0, so the level has to be set first.
  daemon->SetFeatures(LevelUtil);
  daemon->Start();
  std::string got;
  // The text that ends the wait is kept in got. The script prints every 0.05 s, so if the daemon's
  // own cycle takes a line, another soon follows.
  EXPECT_TRUE(eventually([&] { return !(got = daemon->CollectPluginsData()).empty(); }));
  // The script must have ended before its directory is removed below.
  daemon->Shutdown();
  // Several lines may have gathered, so only the first is compared; without a line feed find gives
  // npos, npos + 1 wraps to 0 and the check fails on an empty string.
  EXPECT_EQ(got.substr(0, got.find('\n') + 1),
            "PUTVAL \"AB-12345678/exec-magic/gauge-magic_level\" interval=20 N:42\n")
      << log.text();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace wdl::monitoring
