// What a child leaves behind, and what its exit status reads, on both OSes: a script's leftovers
// outlive its normal end (only a stop ends the whole tree), cannot keep the agent waiting on the
// output pipes, and a status reads as the system reports it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/mutex.h"
#include "os/os.h"
#include "os/process.h"
#include "support/eventually.h"
#include "support/host_os.h"

namespace wdl::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wdl::testing::eventually;
using wdl::testing::onThisOs;

struct Command {
  std::string program;
  std::vector<std::string> args;
};

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = defaultOs().makeTempDir("", "wdl-process-tree-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Result<std::unique_ptr<Process>> start(const Command& c, std::shared_ptr<Writer> out) {
    return Process::start({c.program, c.args, env(), dir_, std::move(out), nullptr});
  }
  // What the commands below need: cmd.exe finds ping only through these.
  static std::vector<std::string> env() {
    return onThisOs<std::vector<std::string>>(
        {"PATH=/usr/bin:/bin"}, {"SystemRoot=C:\\windows", "PATH=C:\\windows\\system32"});
  }

  std::string dir_;
};

// Takes each chunk after `pause`; with a pause beyond the drain limit, the copy is in the writer,
// not in a read, when the owner of the process lets it go.
class SlowWriter : public Writer {
 public:
  explicit SlowWriter(std::chrono::milliseconds pause) : pause_(pause) {}
  Error write(std::string_view data) override {
    std::this_thread::sleep_for(pause_);
    MutexLock lock(mu_);
    text_.append(data);
    return Error();
  }
  std::string text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  const std::chrono::milliseconds pause_;
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

TEST_F(ProcessTreeTest, LeftoversOfANormalEndLiveOnAndCannotHoldTheOutputOpen) {
  // The script starts a holder of its standard output that writes a line at once and the file
  // named by its argument eight seconds later, then exits with status 3. Its output goes to a
  // writer that takes it at once, and to one that is still busy with it when the process is let
  // go.
  std::ofstream(dir_ + "/holder.cmd") << "@echo started\r\n@ping -n 9 127.0.0.1 >NUL\r\n"
                                      << "@echo alive>%1\r\n";
  struct Run {
    std::string marker;
    std::shared_ptr<SlowWriter> out;
    std::unique_ptr<Process> process;
  } runs[] = {{"marker-quick", std::make_shared<SlowWriter>(0ms), nullptr},
              {"marker-slow", std::make_shared<SlowWriter>(2 * kProcessDrainLimit), nullptr}};
  for (Run& run : runs) {
    const Command script = onThisOs<Command>(
        {"/bin/sh",
         {"-c", "(echo started; sleep 8; echo alive > \"$1\") & exit 3", "sh", run.marker}},
        {"cmd.exe", {"/d", "/c", "start /b cmd /d /c holder.cmd " + run.marker + " & exit 3"}});
    auto process = start(script, run.out);
    ASSERT_TRUE(process.ok()) << process.error().message();
    run.process = std::move(*process);
  }
  for (Run& run : runs) {
    EXPECT_EQ(run.process->wait().message(), "exit status 3");
    EXPECT_EQ(run.process->exitCode(), 3);
    // Returns after the drain limit and the chunk in the writer, long before the holder ends.
    run.process.reset();
  }
  for (Run& run : runs) {
    EXPECT_FALSE(fs::exists(dir_ + "/" + run.marker)) << run.marker << ": the copy waited";
    EXPECT_EQ(run.out->text().substr(0, 7), "started") << run.marker;
  }
  for (Run& run : runs) {
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ + "/" + run.marker); }))
        << run.marker << ": the holder did not outlive the script's normal end";
  }
}

TEST_F(ProcessTreeTest, ExitStatusesReadAsTheSystemReportsThem) {
  struct Case {
    Command posix;
    std::string posixStatus;
    Command windows;
    std::string windowsStatus;
  } cases[] = {
      {{"/bin/sh", {"-c", "exit 3"}},
       "exit status 3",
       {"cmd.exe", {"/d", "/c", "exit 3"}},
       "exit status 3"},
      // 0xC0000005, an access violation, is above 2^31.
      {{"/bin/sh", {"-c", "exit 255"}},
       "exit status 255",
       {"cmd.exe", {"/d", "/c", "exit -1073741819"}},
       "exit status 3221225477"},
  };
  for (const Case& c : cases) {
    auto process = start(onThisOs(c.posix, c.windows), nullptr);
    ASSERT_TRUE(process.ok()) << process.error().message();
    EXPECT_EQ((*process)->wait().message(), onThisOs(c.posixStatus, c.windowsStatus));
  }
}

}  // namespace
}  // namespace wdl::os
