// Console control events arrive as signal numbers. Ctrl+Break is sent to this process group
// through the console; where the process has no console (Wine run without one), the test says so
// and checks only that the handler is installed and removed.
#include "os/signals.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <iostream>

namespace wdl::os {
namespace {

using std::chrono::seconds;

TEST(WindowsSignalsTest, CtrlBreakArrivesAsTheInterrupt) {
  auto queue = std::make_shared<Channel<int>>(1);
  auto notifier = notifySignals(queue, {kSigTerm, kSigInt});
  ASSERT_TRUE(notifier.ok()) << notifier.error().message();
  EXPECT_FALSE(notifySignals(queue, {kSigTerm}).ok()) << "one notifier at a time";

  if (::GetConsoleWindow() == nullptr && !::AttachConsole(ATTACH_PARENT_PROCESS) &&
      ::GetLastError() != ERROR_ACCESS_DENIED) {
    std::cout << "[ NOTE     ] no console for this process (Wine without one): the console "
                 "control events cannot be raised here\n";
    RecordProperty("console", "none");
    return;
  }
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    std::cout << "[ NOTE     ] GenerateConsoleCtrlEvent refused ("
              << ::GetLastError() << "): the console control events cannot be raised here\n";
    RecordProperty("console", "no control events");
    return;
  }
  EXPECT_EQ(queue->receiveFor(seconds(10)), std::optional<int>(kSigInt));
}

TEST(WindowsSignalsTest, ANotifierCanBeCreatedAgainOnceDropped) {
  auto queue = std::make_shared<Channel<int>>(1);
  { ASSERT_TRUE(notifySignals(queue, {kSigInt}).ok()); }
  auto again = notifySignals(queue, {kSigInt});
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace wdl::os
