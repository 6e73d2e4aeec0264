#include "os/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/eventually.h"
#include "support/memory_writer.h"

namespace wdl::os {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wdl::testing::eventually;
using wdl::testing::MemoryWriter;

// Whether what `out` holds so far contains `needle` (the child may still be writing).
bool holds(const MemoryWriter& out, const std::string& needle) {
  return out.text().find(needle) != std::string::npos;
}

struct Child {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> err = std::make_shared<MemoryWriter>();
  std::unique_ptr<Process> process;
  Error startError;
};

Child start(std::string program, std::vector<std::string> args, std::vector<std::string> env = {},
            std::string dir = "") {
  Child run;
  auto p = Process::start(
      {std::move(program), std::move(args), std::move(env), std::move(dir), run.out, run.err});
  if (p.ok())
    run.process = std::move(*p);
  else
    run.startError = p.error();
  return run;
}

// Runs to the end; returns the exit result, with both streams drained.
Error finish(Child& run) {
  Error e = run.process->wait();
  EXPECT_TRUE(run.process->waitOutput(10s));
  return e;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessTest, PassesArgumentsVerbatimAndExactlyTheGivenEnvironment) {
  ::setenv("WDL_PARENT_ONLY", "leaks", 1);
  Child run = start(
      "/bin/sh", {"-c", "printf '[%s]' \"$@\"; echo; env | sort", "sh", "a b", "'q'", "$HOME", ""},
      {"B=two words", "A=1", "EMPTY="});
  ASSERT_TRUE(run.process) << run.startError.message();
  EXPECT_TRUE(finish(run).ok());
  // dash adds PWD; nothing else of the agent's environment may show.
  EXPECT_EQ(run.out->text(), "[a b]['q'][$HOME][]\nA=1\nB=two words\nEMPTY=\nPWD=" +
                                 std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(run.err->text(), "");
}

TEST(ProcessTest, FindsABareNameOnTheSearchPathAndRunsInTheWorkingDirectory) {
  Child run = start("pwd", {}, {}, "/usr/share");
  ASSERT_TRUE(run.process) << run.startError.message();
  EXPECT_TRUE(finish(run).ok());
  EXPECT_EQ(run.out->text(), "/usr/share\n");
}

TEST(ProcessTest, StartFailures) {
  struct Case {
    std::string program, dir, message;
  } cases[] = {
      {"wdl-no-such-program", "",
       "exec: \"wdl-no-such-program\": executable file not found in $PATH"},
      {"/bin/true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
      {"/bin/true", "/etc/passwd", "chdir /etc/passwd: not a directory"},
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const Case& c : cases) {
    Child run = start(c.program, {}, {}, c.dir);
    EXPECT_FALSE(run.process) << c.program;
    EXPECT_EQ(run.startError.message(), c.message);
  }
}

TEST(ProcessTest, ExitCodesAndSignalsBecomeErrors) {
  Child ok = start("/bin/sh", {"-c", "exit 0"});
  Child three = start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(ok.process && three.process);
  EXPECT_TRUE(finish(ok).ok());
  EXPECT_EQ(ok.process->exitCode(), 0);
  EXPECT_EQ(finish(three).message(), "exit status 3");
  EXPECT_EQ(three.process->exitCode(), 3);
  EXPECT_EQ(three.process->wait().message(), "exit status 3");  // same result again

  Child sleeper = start("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.process);
  EXPECT_TRUE(sleeper.process->terminate().ok());
  EXPECT_EQ(finish(sleeper).message(), "signal: terminated");
  EXPECT_EQ(sleeper.process->exitCode(), -1);
}

TEST(ProcessTest, CopiesBothStreamsApartAndAsTheyArrive) {
  Child run =
      start("/bin/sh", {"-c", "echo out; echo err >&2; head -c 3000000 /dev/zero; sleep 30"});
  ASSERT_TRUE(run.process);
  EXPECT_TRUE(eventually([&] { return holds(*run.err, "err\n"); }));
  EXPECT_TRUE(eventually([&] { return holds(*run.out, "out\n"); }));
  EXPECT_TRUE(eventually([&] { return run.out->text().size() >= 4 + 3000000; }));
  EXPECT_EQ(run.out->text().size(), 4u + 3000000u);  // all of it before the child ends
  EXPECT_FALSE(run.process->outputDone());
  EXPECT_TRUE(run.process->kill().ok());
  EXPECT_EQ(finish(run).message(), "signal: killed");
  EXPECT_TRUE(run.process->outputDone());
  EXPECT_EQ(run.err->text(), "err\n");
}

TEST(ProcessTest, TerminateReachesTheWholeGroup) {
  Child run = start("/bin/sh", {"-c", "sleep 60 & echo $!; wait"});
  ASSERT_TRUE(run.process);
  ASSERT_TRUE(eventually([&] { return holds(*run.out, "\n"); }));
  pid_t grandchild = std::stoi(run.out->text());
  EXPECT_NE(::getpgid(grandchild), ::getpgid(0));  // not in the agent's group
  EXPECT_EQ(::getpgid(grandchild), run.process->pid());
  EXPECT_TRUE(run.process->terminate().ok());
  EXPECT_EQ(finish(run).message(), "signal: terminated");
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(ProcessTest, NoDescriptorOfTheAgentLeaksIntoTheChild) {
  int stray = ::open("/dev/null", O_RDONLY);  // not even close-on-exec
  ASSERT_GE(stray, 0);
  // /proc/self/fd of ls itself: 0, 1, 2 and the directory it is reading.
  Child run = start("/bin/sh", {"-c", "exec ls /proc/self/fd"});
  ASSERT_TRUE(run.process);
  EXPECT_TRUE(finish(run).ok());
  EXPECT_EQ(run.out->text(), "0\n1\n2\n3\n");
  ::close(stray);
}

TEST(ProcessTest, DroppingAProcessKillsItAndAnEscapedHolderOfThePipesCannotBlock) {
  pid_t escaped = -1;
  {
    Child run = start("/bin/sh", {"-c", "setsid sleep 60 & echo $!; sleep 60"});
    ASSERT_TRUE(run.process);
    ASSERT_TRUE(eventually([&] { return holds(*run.out, "\n"); }));
    escaped = std::stoi(run.out->text());
    pid_t child = run.process->pid();
    run.process.reset();  // kills the group, gives the pipes the drain limit, stops copying
    EXPECT_FALSE(alive(child));
  }
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

TEST(ProcessTest, AFailingWriterDoesNotStallTheChild) {
  struct Failing : Writer {
    Error write(std::string_view) override { return Error::New("disk full"); }
  };
  auto p = Process::start({"/bin/sh",
                           {"-c", "head -c 5000000 /dev/zero"},
                           {},
                           "",
                           std::make_shared<Failing>(),
                           nullptr});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->wait().ok());
  EXPECT_TRUE((*p)->waitOutput(10s));
  EXPECT_EQ((*p)->outputError().message(), "disk full");
}

TEST(ProcessTest, ProcessEnvironmentListsTheAgentsVariables) {
  ::setenv("WDL_PROCESS_ENV_TEST", "a=b", 1);
  auto env = processEnvironment();
  EXPECT_THAT(env, ::testing::Contains("WDL_PROCESS_ENV_TEST=a=b"));
}

}  // namespace
}  // namespace wdl::os
