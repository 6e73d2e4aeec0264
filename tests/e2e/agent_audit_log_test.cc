// The real binary's own log as a platform audit entry: what the simulator holds, what the console
// and the log file show, and that the audit uploads never write about themselves into the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent_fixture.h"

namespace wdl::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "2024/05/01 13:04:05 " at the start of every log line.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class AgentAuditLogTest : public AgentSimTest {
 protected:
  // The log entry once its text holds `needle`.
  SimAuditEntry awaitLogEntry(const std::string& needle) {
    SimAuditEntry entry;
    bool found = eventually(
        [&] {
          auto entries = sim->auditEntries();
          if (!entries.ok() || !logEntryOf(*entries)) return false;
          entry = *logEntryOf(*entries);
          return entry.text.find(needle) != std::string::npos;
        },
        kAgentTimeout);
    EXPECT_TRUE(found) << "the log entry never showed \"" << needle << "\"; it holds:\n"
                       << entry.text << "\nconsole:\n"
                       << agent->out();
    return entry;
  }

  std::string exactText(const SimAuditEntry& entry) {
    auto text = sim->auditText(entry.id);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : "";
  }
};

TEST_F(AgentAuditLogTest, LogReachesItsEntryWithLineFeedsAndTheConsoleWithCarriageReturns) {
  // Debug mode logs every API request, and the first upload fails: neither the uploads nor their
  // failures may feed the log.
  ASSERT_TRUE(sim->setFault(statusFault("/api/audit_entries", 503, "audit store busy", 1)).ok());
  startOperationalAgent({"-debug"});
  ASSERT_TRUE(awaitOutput("Booter/declare successful"));
  SimAuditEntry entry = awaitLogEntry("Booter/declare successful");

  auto all = sim->auditEntries(false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u) << "one log entry, created once";
  EXPECT_EQ(entry.summary,
            "Wendrel10 " + agentShortVersion() + " log pid " + std::to_string(agent->pid()));
  EXPECT_EQ(entry.auditeeHref, kSelfHref);
  EXPECT_EQ(entry.refused, 0u);

  const std::string text = exactText(entry);
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr(" " + agentVersionText() + "\n"));
  EXPECT_THAT(text, HasSubstr(" Wendrel10 == Wendrelmo == WDL :-)\n"));
  EXPECT_THAT(text, HasSubstr(" Found self: " + std::string(kSelfHref) + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("audit_entries"))) << "an audit upload wrote into the log";
  EXPECT_THAT(text, Not(HasSubstr("Audit entry created")));
  EXPECT_THAT(text, Not(HasSubstr("Error creating audit entry")));

  // The console: the same log lines, each ending CR LF, plus the uploads' own debug lines that
  // go to standard output directly.
  const std::string out = agent->out();
  std::vector<std::string> consoleLog;
  for (std::string line : splitLines(out)) {
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    if (!std::regex_match(line, kLogLine)) continue;
    EXPECT_TRUE(crlf) << "no CR LF after: " << line;
    consoleLog.push_back(line);
  }
  std::vector<std::string> entryLines;
  for (const std::string& line : splitLines(text)) {
    if (std::regex_match(line, kLogLine)) entryLines.push_back(line);
  }
  ASSERT_LE(entryLines.size(), consoleLog.size());
  consoleLog.resize(entryLines.size());
  EXPECT_EQ(entryLines, consoleLog) << "the entry holds the console's log lines, in order";
  EXPECT_THAT(out, HasSubstr("HTTP POST /api/audit_entries -> 201 Created"))
      << "the uploads do show on the console in debug mode";
  EXPECT_THAT(out, HasSubstr("Error creating audit entry: expected 201 got 503 Service "
                             "Unavailable\n"));
}

TEST_F(AgentAuditLogTest, LogFileTakesLineFeedsOnlyWhileTheEntryKeepsTheWholeLog) {
  const std::string logFile = root_ + "/wendrel.log";
  // No boot runlist: its entries start sending as soon as the instance is known, while the log
  // entry's worker looks for the connection only once a second, so they could take the whole
  // burst of request slots and leave the log entry 50 s behind, waiting for the next slot.
  startOperationalAgent({"-logfile", logFile});
  ASSERT_TRUE(awaitOutput("Switching logging to"));
  SimAuditEntry entry = awaitLogEntry("Booter/declare successful");
  const std::string text = exactText(entry);
  const std::string file = readFile(logFile);
  const std::string out = agent->out();

  EXPECT_THAT(out, HasSubstr(" Wendrel10 == Wendrelmo == WDL :-)\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("Found self"))) << "the console stops at the switch";
  EXPECT_THAT(file, Not(HasSubstr("\r")));
  EXPECT_THAT(file, HasSubstr(" Wendrel10 has started logging here\n"));
  EXPECT_THAT(file, HasSubstr(" Found self: " + std::string(kSelfHref) + "\n"));
  EXPECT_THAT(file, Not(HasSubstr("Wendrel10 == Wendrelmo"))) << "written before the switch";
  // The entry has both sides of the switch.
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  EXPECT_THAT(text, HasSubstr(" Wendrel10 == Wendrelmo == WDL :-)\n"));
  EXPECT_THAT(text, HasSubstr(" Switching logging to " + logFile + "\n"));
  EXPECT_THAT(text, HasSubstr(" Wendrel10 has started logging here\n"));
  EXPECT_THAT(text, HasSubstr(" Booter/declare successful "));
  // From the switch on, the entry and the file hold the same bytes (the file was read after the
  // entry, so it may hold more).
  size_t fileStart = text.find(file.substr(0, file.find('\n') + 1));
  ASSERT_NE(fileStart, std::string::npos);
  const std::string entryTail = text.substr(fileStart);
  EXPECT_EQ(file.substr(0, entryTail.size()), entryTail);
}

}  // namespace
}  // namespace wdl::e2e
