#include "monitoring/plugin_output.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace wdl::monitoring {
namespace {

using namespace std::chrono_literals;
using wdl::testing::LogCapture;

std::string drained(PluginOutput& out) {
  std::string text;
  out.drainTo(text);
  return text;
}

// Every log line the parser wrote, in order.
std::vector<std::string> logged(const LogCapture& log) { return log.lines(); }

TEST(PluginOutput, SingleChunks) {
  struct Case {
    std::string chunk;
    std::string queued;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"PUTVAL a/b interval=20 1:2\n", "PUTVAL a/b interval=20 1:2\n", {}},
      {"PUTVAL a/b 1:2\r\n", "PUTVAL a/b 1:2\n", {}},
      {"PUTVAL \n", "PUTVAL \n", {}},
      {"PUTVAL\n", "", {"Plugin p returned invalid output: PUTVAL"}},
      {"putval a/b 1:2\n", "", {"Plugin p returned invalid output: putval a/b 1:2"}},
      {"PUTVAL a\n\nPUTVAL b\n", "PUTVAL a\nPUTVAL b\n", {"Plugin p returned invalid output: "}},
      {std::string("\0garbage\0\n", 10),
       "",
       {std::string("Plugin p returned invalid output: \0garbage\0", 43)}},
      {"PUTVAL unfinished", "", {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    PluginOutput out("p");
    out.Write(c.chunk);
    EXPECT_EQ(drained(out), c.queued) << c.chunk;
    EXPECT_EQ(logged(log), c.logged) << c.chunk;
  }
}

// The same output split at every place, in two and in three chunks, gives the same lines and the
// same log as in one piece. A "\r" is dropped only right before a line feed, wherever a chunk ends.
TEST(PluginOutput, ChunkBoundariesAnywhere) {
  const std::string stream =
      "PUTVAL h/cpu/x interval=20 N:1\r\nbad line\n\nPUTVAL h/m/y 2:3\n\rPUTVAL cr\n"
      "PUTVAL a\rb\nPUTVAL tail\r";
  const std::string wantQueued = "PUTVAL h/cpu/x interval=20 N:1\nPUTVAL h/m/y 2:3\nPUTVAL a\rb\n";
  const std::vector<std::string> wantLog = {
      "Plugin p returned invalid output: bad line",
      "Plugin p returned invalid output: ", "Plugin p returned invalid output: \rPUTVAL cr"};
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      LogCapture log;
      PluginOutput out("p");
      out.Write(stream.substr(0, i));
      out.Write(stream.substr(i, j - i));
      out.Write(stream.substr(j));
      ASSERT_EQ(drained(out), wantQueued) << i << " " << j;
      ASSERT_EQ(logged(log), wantLog) << i << " " << j;
      // The unfinished tail waits for its end, without its carriage return.
      out.Write("\n");
      ASSERT_EQ(drained(out), "PUTVAL tail\n") << i << " " << j;
    }
  }
}

TEST(PluginOutput, PendingLineCompletedByNextChunk) {
  PluginOutput out("p");
  out.Write("PUTVAL a/b 1:2");
  EXPECT_EQ(drained(out), "");
  out.Write("\nPUTVAL c/d 3:4\n");
  EXPECT_EQ(drained(out), "PUTVAL a/b 1:2\nPUTVAL c/d 3:4\n");
}

// A line over the limit is dropped with one log line, whether it comes whole, in many chunks or
// without an end for a long time; the lines after it still arrive and memory stays bounded.
TEST(PluginOutput, OverlongLinesAreDroppedAndReadingGoesOn) {
  const std::string fits = "PUTVAL " + std::string(kMaxPluginLine - 8, 'x');  // + "\n" = limit
  const std::string tooLong = fits + "y";
  for (size_t chunk : {size_t(1000), size_t(65536), size_t(10 << 20)}) {
    LogCapture log;
    PluginOutput out("p");
    // The limit is on the line as queued: a "\r" before the line feed does not count.
    std::string stream =
        tooLong + "\n" + fits + "\r\n" + std::string(10 << 20, 'z') + "\n" + "PUTVAL after\n";
    for (size_t at = 0; at < stream.size(); at += chunk) out.Write(stream.substr(at, chunk));
    EXPECT_EQ(drained(out), fits + "\nPUTVAL after\n") << chunk;
    EXPECT_EQ(log.count("returned a line longer than 65536 bytes, dropped"), 2u) << chunk;
    EXPECT_EQ(log.lines().size(), 2u) << chunk;
  }
}

TEST(PluginOutput, FullQueueHoldsTheWriterUntilDrainedAndCloseReleasesIt) {
  PluginOutput out("p");
  for (size_t i = 0; i < kPluginQueueLines; ++i) out.Write("PUTVAL x\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    out.Write("PUTVAL last\n");
    out.Write("PUTVAL dropped\n");
    done = true;
  });
  std::string first;
  while (first.find("PUTVAL last") == std::string::npos) out.drainTo(first);
  out.close();
  writer.join();
  EXPECT_TRUE(done);
  std::string want;
  for (size_t i = 0; i < kPluginQueueLines; ++i) want += "PUTVAL x\n";
  EXPECT_EQ(first.substr(0, want.size() + 12), want + "PUTVAL last\n");
}

// Each started process gets a feed of its own. A newer one cuts the older off: the older's write
// waiting on the full queue returns, and what it sends later is dropped, with one log line.
TEST(PluginOutput, ANewerFeedCutsTheOlderOff) {
  LogCapture log;
  auto out = std::make_shared<PluginOutput>("p");
  std::shared_ptr<Writer> first = out->attach();
  for (size_t i = 0; i < kPluginQueueLines; ++i) (void)first->write("PUTVAL x\n");
  std::thread blocked([&] { (void)first->write("PUTVAL held\n"); });
  // Gives the write time to block on the full queue; one that comes after the cut is dropped the
  // same way.
  std::this_thread::sleep_for(20ms);
  std::shared_ptr<Writer> second = out->attach();
  blocked.join();  // returns although nobody drained the queue
  (void)first->write("PUTVAL late\n");
  std::string text = drained(*out);
  (void)second->write("PUTVAL c/d 3:4\n");
  text += drained(*out);
  std::string want;
  for (size_t i = 0; i < kPluginQueueLines; ++i) want += "PUTVAL x\n";
  EXPECT_EQ(text, want + "PUTVAL c/d 3:4\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Plugin p: output of an ended process dropped"});
}

}  // namespace
}  // namespace wdl::monitoring
