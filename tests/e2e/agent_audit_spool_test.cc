// The audit spool from outside: the agent is killed with SIGKILL while a boot script prints, and
// the restarted agent delivers every line printed before the kill into the runlist's entry, once
// and in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using namespace std::chrono_literals;

Json tickerBundle() {
  // Each line goes to the output, then into a file that says what was printed.
  const std::string text =
      "for i in $(seq 1 40); do echo \"tick $i\"; echo \"tick $i\" >> \"$TEMP/printed\"; "
      "sleep 0.5; done\n";
  Json scrivlet = {{"json_class", "Pallix::ScrivletInstantiation"},
                   {"data",
                    {"ticker", text, Json::object(), Json::array(), "", 0, true, Json::object(),
                     Json::object(), "1"}}};
  return Json{{"json_class", "Pallix::ExecutableBundle"},
              {"data",
               {Json::array({scrivlet}),
                nullptr,
                0,
                nullptr,
                Json::array(),
                Json::array(),
                nullptr,
                {{"json_class", "Pallix::RunlistPolicy"}, {"data", {"", "boot", 0}}},
                nullptr}}};
}

class AgentAuditSpoolTest : public AgentSimTest {};

TEST_F(AgentAuditSpoolTest, LinesPrintedBeforeASigkillReachTheEntryOnceAfterTheRestart) {
  ASSERT_FALSE(sim->setBundles(Json{{"boot", tickerBundle()}}));
  const std::string stateFile = root_ + "/wdl-state.json";
  startAgent({"-boot", stateFile});
  const std::string printedFile = root_ + "/Temp/printed";
  ASSERT_TRUE(eventually(
      [&] { return readFile(printedFile).find("tick 24\n") != std::string::npos; }, kAgentTimeout))
      << agent->out();
  const std::string printed = readFile(printedFile);
  std::this_thread::sleep_for(200ms);  // the agent reads the last line from the pipe
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  agent->wait(kAgentTimeout);
  std::filesystem::remove(printedFile);

  startAgent({"-boot", stateFile});
  ASSERT_TRUE(awaitOutput("from the audit spool")) << agent->out();
  // The entry of the killed run: the first one with a tick. Every line printed before the kill
  // reaches it once, in order.
  std::string got;
  EXPECT_TRUE(eventually(
      [&] {
        auto entries = sim->auditEntries();
        if (!entries.ok()) return false;
        for (const SimAuditEntry& e : *entries) {
          if (e.text.find("tick 1\n") == std::string::npos) continue;
          got = e.text;
          break;
        }
        std::istringstream lines(printed);
        size_t at = 0;
        for (std::string line; std::getline(lines, line);) {
          size_t found = got.find(line + "\n", at);
          if (found == std::string::npos) return false;
          at = found + line.size() + 1;
        }
        return true;
      },
      kAgentTimeout))
      << "printed:\n"
      << printed << "\nentry:\n"
      << got << "\nagent:\n"
      << agent->out();
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    const std::string needle = line + "\n";
    EXPECT_EQ(got.find(needle), got.rfind(needle)) << line << " arrived twice";
  }
}

}  // namespace
}  // namespace wdl::e2e
