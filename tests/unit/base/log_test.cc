#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <thread>

#include "support/memory_writer.h"
#include "support/time_zone.h"

namespace wdl {
namespace {

using std::chrono::seconds;
using wdl::testing::MemoryWriter;

// Runs each test in a fixed zone so prefixes can be compared as text.
class LoggerTest : public ::testing::Test {
 protected:
  wdl::testing::ScopedTimeZone zone_{"JST-9"};
};

TEST_F(LoggerTest, PrefixIsLocalDateAndTime) {
  Clock::WallTime t(seconds(1'700'000'000));
  EXPECT_EQ(logPrefix(t), "2023/11/15 07:13:20 ");
  EXPECT_EQ(logPrefix(t + std::chrono::milliseconds(999)), "2023/11/15 07:13:20 ");
  EXPECT_EQ(logPrefix(Clock::WallTime(seconds(1'704'034'799))), "2023/12/31 23:59:59 ");
}

TEST_F(LoggerTest, OneLinePerCallWithLineFeedAddedOnlyWhenMissing) {
  FakeClock clock(Clock::TimePoint(seconds(1'700'000'000)));
  Logger logger;
  auto out = std::make_shared<MemoryWriter>();
  logger.setOutput(out);
  logger.setClock(&clock);
  EXPECT_EQ(logger.output(), out);
  logger.print("hello");
  logger.print("done\n");
  logger.print("");
  logger.printf("Option %s from %s: %d%%", "account", "flag", 42);
  logger.print("two\nlines");
  EXPECT_EQ(out->writes(), (std::vector<std::string>{
                             "2023/11/15 07:13:20 hello\n",
                             "2023/11/15 07:13:20 done\n",
                             "2023/11/15 07:13:20 \n",
                             "2023/11/15 07:13:20 Option account from flag: 42%\n",
                             "2023/11/15 07:13:20 two\nlines\n",
                         }));
  logger.setClock(nullptr);  // back to the system clock
  logger.print("now");
  EXPECT_EQ(out->writes().size(), 6u);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger logger;
  auto out = std::make_shared<MemoryWriter>();
  logger.setOutput(out);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger.printf("worker %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out->writes().size(), static_cast<size_t>(kThreads * kLines));
  RE2 line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d worker (\d) line (\d+) x{100}\n)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& w : out->writes()) {
    int t = 0, i = 0;
    ASSERT_TRUE(RE2::FullMatch(w, line, &t, &i)) << w;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each worker's lines stay in order
  }
}

// An output that logs while it writes (as an audit entry reporting a failed send may).
class SelfLoggingWriter : public Writer {
 public:
  explicit SelfLoggingWriter(Logger& logger) : logger_(logger) {}
  Error write(std::string_view data) override {
    writes.emplace_back(data);
    logger_.print("nested line");
    return Error();
  }
  std::vector<std::string> writes;

 private:
  Logger& logger_;
};

TEST_F(LoggerTest, OutputThatLogsDoesNotDeadlock) {
  Logger logger;
  auto out = std::make_shared<SelfLoggingWriter>(logger);
  logger.setOutput(out);
  char path[] = "/tmp/wdl-log-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int savedErr = dup(2);
  dup2(fd, 2);
  logger.print("outer line");
  dup2(savedErr, 2);
  close(savedErr);
  char buf[256] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  unlink(path);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_TRUE(out->writes[0].ends_with(" outer line\n"));
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf).ends_with(" nested line\n")) << buf;
}

TEST_F(LoggerTest, StandardLoggerIsOneInstance) {
  EXPECT_EQ(&stdLog(), &stdLog());
  auto out = std::make_shared<MemoryWriter>();
  std::shared_ptr<Writer> saved = stdLog().output();
  stdLog().setOutput(out);
  logf("n=%d", 3);
  logLine("plain %d");
  stdLog().setOutput(saved);
  ASSERT_EQ(out->writes().size(), 2u);
  EXPECT_TRUE(out->writes()[0].ends_with(" n=3\n"));
  EXPECT_TRUE(out->writes()[1].ends_with(" plain %d\n"));
}

}  // namespace
}  // namespace wdl
