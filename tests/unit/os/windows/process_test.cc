// Child processes on Windows, against cmd.exe (present in every Windows and Wine prefix).
#include "os/process.h"
#include "support/memory_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace wdl::os {
namespace {

using ::testing::HasSubstr;

TEST(WindowsProcessTest, ExplicitEnvironmentDirectoryAndBothStreams) {
  auto out = std::make_shared<testing::MemoryWriter>();
  auto err = std::make_shared<testing::MemoryWriter>();
  ProcessCommand command;
  command.program = "cmd.exe";
  command.args = {"/d", "/c", "echo %WDL_ONE%^|%WDL_TWO%^|%PATH%^|%CD% & echo to-err 1>&2 & exit 3"};
  std::string systemRoot = "SystemRoot=C:\\windows";
  command.env = {"WDL_ONE=\xC3\xA4 one", "WDL_TWO=two=2", systemRoot};
  command.dir = "C:\\windows";
  command.stdoutWriter = out;
  command.stderrWriter = err;
  auto process = Process::start(std::move(command));
  ASSERT_TRUE(process.ok()) << process.error().message();
  Error result = (*process)->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.message(), "exit status 3");
  EXPECT_EQ((*process)->exitCode(), 3);
  EXPECT_TRUE((*process)->waitOutput(std::chrono::seconds(10)));
  // Only the given block: PATH is not inherited from the agent. (cmd writes the "ä" in the OEM
  // code page of the console, whichever that is, so only the rest is compared byte for byte.)
  EXPECT_THAT(out->text(), HasSubstr(" one|two=2|%PATH%|C:\\windows"));
  EXPECT_THAT(err->text(), HasSubstr("to-err"));
}

TEST(WindowsProcessTest, StartErrorsNameTheirCause) {
  ProcessCommand missing;
  missing.program = "wdl-no-such-program";
  auto p = Process::start(missing);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "exec: \"wdl-no-such-program\": executable file not found in %PATH%");

  // Only PATH is searched: not the folder of this executable, nor the current one.
  ProcessCommand local;
  local.program = "unit_os";
  p = Process::start(local);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "exec: \"unit_os\": executable file not found in %PATH%");

  ProcessCommand badDir;
  badDir.program = "cmd.exe";
  badDir.dir = "C:\\wdl-no-such-dir";
  p = Process::start(badDir);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), ::testing::StartsWith("chdir C:\\wdl-no-such-dir: "));
}

TEST(WindowsProcessTest, KillEndsTheWholeJob) {
  ProcessCommand command;
  command.program = "cmd.exe";
  // A grandchild that would outlive its parent: the job ends both.
  command.args = {"/d", "/c", "ping -n 60 127.0.0.1 >NUL"};
  command.env = {"SystemRoot=C:\\windows"};
  auto process = Process::start(std::move(command));
  ASSERT_TRUE(process.ok()) << process.error().message();
  ASSERT_FALSE((*process)->kill());
  Error result = (*process)->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.message(), "exit status 1");
  EXPECT_TRUE((*process)->waitOutput(std::chrono::seconds(10))) << "no grandchild holds the pipes";
}

TEST(WindowsProcessTest, ProcessEnvironmentHoldsVariablesOnly) {
  std::vector<std::string> env = processEnvironment();
  ASSERT_FALSE(env.empty());
  for (const std::string& entry : env) {
    EXPECT_NE(entry.front(), '=') << entry;
    EXPECT_NE(entry.find('='), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace wdl::os
