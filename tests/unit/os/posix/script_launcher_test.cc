#include "os/script_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/os.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace wdl::os {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using wdl::testing::readFile;

class ScriptLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = defaultOs().makeTempDir("", "wdl-launcher-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(ScriptLauncherTest, WriteScriptPutsOneByteOrderMarkInFrontWithMode0700) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"Write-Host hi", "\xEF\xBB\xBFWrite-Host hi"},
      {"\xEF\xBB\xBFWrite-Host hi", "\xEF\xBB\xBFWrite-Host hi"},
      {"", "\xEF\xBB\xBF"},
      {"\xEF\xBB", "\xEF\xBB\xBF\xEF\xBB"},
  };
  for (const Case& c : cases) {
    std::string file = path("s.ps1");
    ASSERT_TRUE(osWriteScript(file, c.text).ok());
    EXPECT_EQ(readFile(file), c.written);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u & ~0022u & 0777u);
    fs::remove(file);
  }
  EXPECT_FALSE(osWriteScript(path("missing/s.ps1"), "x").ok());
}

TEST_F(ScriptLauncherTest, ShebangOptions) {
  struct Case {
    std::string firstLines;
    std::vector<std::string> options;
  } cases[] = {
      {"#! powershell -Version 2\nrest", {"-Version", "2"}},
      {"#!powershell -Version 2\r\nrest", {"-Version", "2"}},
      {"\xEF\xBB\xBF#! C:\\Windows\\PowerShell.EXE -Version 2\n", {"-Version", "2"}},
      {"#! powershell\n", {}},
      {"#! /bin/bash -e\n", {}},
      {"# powershell -Version 2\n", {}},
      {"#!\n", {}},
      {"", {}},
      {"Write-Host '#! powershell -x'\n", {}},
      {"#! powershell  -x", {"", "-x"}},  // every blank splits
      {"#! powershell -Version 2\n#! powershell -Other\n", {"-Version", "2"}},
  };
  for (const Case& c : cases) {
    std::string file = path("s.ps1");
    std::ofstream(file, std::ios::binary) << c.firstLines;
    auto options = getPowerShellShebangArgs(file);
    ASSERT_TRUE(options.ok()) << c.firstLines;
    EXPECT_EQ(*options, c.options) << c.firstLines;
  }
}

TEST_F(ScriptLauncherTest, ShebangLineLimitAndUnreadableFile) {
  std::string file = path("long.ps1");
  std::ofstream(file, std::ios::binary)
      << "#! powershell -x " << std::string(65536 - 17 - 1, 'a') << "\nrest";
  EXPECT_TRUE(getPowerShellShebangArgs(file).ok());  // 65536 bytes with its line feed
  std::ofstream(file, std::ios::binary) << "#! powershell -x " << std::string(65536, 'a') << "\n";
  EXPECT_EQ(getPowerShellShebangArgs(file).error().message(),
            file + ": first line longer than 65536 bytes");
  EXPECT_EQ(getPowerShellShebangArgs(path("none.ps1")).error().message(),
            "open " + path("none.ps1") + ": no such file or directory");
}

TEST(PowerShellArguments, FixedOptionsThenScriptOptionsThenTheCommand) {
  EXPECT_THAT(
      powerShellArguments("C:\\tmp\\it's here\\a.ps1", {"-Version", "2"}),
      ElementsAre("-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy", "bypass",
                  "-InputFormat", "text", "-OutputFormat", "text", "-Version", "2", "-Command",
                  "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
                  "[Console]::OutputEncoding = $OutputEncoding; & 'C:\\tmp\\it''s here\\a.ps1'"));
}

class ExecScrivletTest : public ScriptLauncherTest {
 protected:
  void SetUp() override {
    ScriptLauncherTest::SetUp();
    const char* path = ::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (std::string(WDL_FIXTURES_DIR) + "/bin:" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    ScriptLauncherTest::TearDown();
  }
  std::string savedPath_;
};

TEST_F(ExecScrivletTest, RunsTheScriptWithItsOptionsEnvironmentAndDirectory) {
  fs::create_directory(path("it's here"));
  std::string script = path("it's here/__script-1.ps1");
  ASSERT_TRUE(osWriteScript(script,
                            "#! PowerShell -Version 2\n"
                            "echo \"out $FOO $(pwd)\"\necho err >&2\nexit 3\n")
                  .ok());
  std::string argvFile = path("argv");
  auto out = std::make_shared<testing::MemoryWriter>();
  auto err = std::make_shared<testing::MemoryWriter>();
  testing::LogCapture log;
  Error e =
      osExecScrivlet(script, {"FOO=bar", "WDL_PS_ARGV_FILE=" + argvFile, "PATH=/usr/bin:/bin"},
                     path("it's here"), out, err);
  EXPECT_EQ(e.message(), "exit status 3");
  EXPECT_EQ(out->text(), "out bar " + path("it's here") + "\n");
  EXPECT_EQ(err->text(), "err\n");
  EXPECT_TRUE(log.contains("    Started powershell pid="));

  std::vector<std::string> received;
  std::string all = readFile(argvFile);
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    received.push_back(all.substr(start, end - start));
  EXPECT_THAT(received, ElementsAreArray(powerShellArguments(script, {"-Version", "2"})));
}

TEST_F(ExecScrivletTest, ZeroExitIsNoErrorAndStartFailuresAreLogged) {
  std::string script = path("ok.ps1");
  ASSERT_TRUE(osWriteScript(script, "exit 0\n").ok());
  EXPECT_TRUE(osExecScrivlet(script, {"PATH=/bin"}, dir_, nullptr, nullptr).ok());

  testing::LogCapture log;
  Error e = osExecScrivlet(script, {}, path("gone"), nullptr, nullptr);
  EXPECT_EQ(e.message(), "chdir " + path("gone") + ": no such file or directory");
  EXPECT_TRUE(log.contains("    Failed starting the script: chdir " + path("gone")));
  EXPECT_FALSE(osExecScrivlet(path("missing.ps1"), {}, dir_, nullptr, nullptr).ok());
}

TEST(BaseEnv, ProxyRulesSecretLeftOutPasswordMasked) {
  struct Case {
    std::vector<std::string> environment;
    std::map<std::string, std::string> env;
    std::vector<std::string> logged;
  } cases[] = {
      {{"http_proxy=proxy:3128", "A=b=c"},
       {{"http_proxy", "http://proxy:3128"}, {"https_proxy", "http://proxy:3128"}, {"A", "b=c"}},
       {"Base environment:", "    http_proxy, https_proxy=http://proxy:3128", "    A=b=c"}},
      {{"http_proxy=https://u:pw@p:1", "no_proxy=localhost"},
       {{"http_proxy", "https://u:pw@p:1"},
        {"https_proxy", "https://u:pw@p:1"},
        {"no_proxy", "localhost"}},
       {"Base environment:", "    http_proxy, https_proxy=https://u:...@p:1",
        "    no_proxy=localhost"}},
      // Start-up exports the proxy under both names; its password shows under neither.
      {{"https_proxy=http://u:pw@p:1", "http_proxy=http://u:pw@p:1"},
       {{"http_proxy", "http://u:pw@p:1"}, {"https_proxy", "http://u:pw@p:1"}},
       {"Base environment:", "    https_proxy=http://u:...@p:1",
        "    http_proxy, https_proxy=http://u:...@p:1"}},
      {{"http_proxy=http://u:pw@p:1", "https_proxy=http://u:pw@p:1"},
       {{"http_proxy", "http://u:pw@p:1"}, {"https_proxy", "http://u:pw@p:1"}},
       {"Base environment:", "    http_proxy, https_proxy=http://u:...@p:1"}},
      {{"https_proxy=operator:3128"},
       {{"https_proxy", "operator:3128"}},
       {"Base environment:", "    https_proxy=operator:3128"}},
      {{"http_proxy=", "no_proxy=", "client_secret=s3cret", "HTTP_PROXY=x"},
       {{"HTTP_PROXY", "x"}},
       {"Base environment:", "    HTTP_PROXY=x"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(makeBaseEnv(c.environment), c.env);
    EXPECT_EQ(log.lines(), c.logged);
  }
}

TEST(BaseEnv, ComputedOnceFromTheProcessEnvironment) {
  ::setenv("client_secret", "s3cret", 1);
  ::setenv("WDL_BASE_ENV_TEST", "1", 1);
  const auto& first = osGetBaseEnv();
  ::setenv("WDL_BASE_ENV_LATER", "1", 1);
  const auto& second = osGetBaseEnv();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.count("client_secret"), 0u);
  EXPECT_EQ(first.at("WDL_BASE_ENV_TEST"), "1");
  EXPECT_EQ(second.count("WDL_BASE_ENV_LATER"), 0u);
}

TEST_F(ScriptLauncherTest, CreateLinkMakesAHardLinkOrSaysWhyNot) {
  std::ofstream(path("a"), std::ios::binary) << "x";
  ASSERT_TRUE(osCreateLink(path("a"), path("b")).ok());
  EXPECT_EQ(fs::hard_link_count(path("a")), 2u);
  EXPECT_EQ(osCreateLink(path("a"), path("b")).message(),
            "link " + path("a") + " " + path("b") + ": file exists");
}

}  // namespace
}  // namespace wdl::os
