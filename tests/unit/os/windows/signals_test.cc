// Console control events arrive as signal numbers. Wine gives a process started without a console
// no way to raise them, so the events are handed to the installed handler as the system would
// call it; where a console exists, a real Ctrl+Break goes through the console as well.
#include "os/signals.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <iostream>

#include "os/windows/windows_os.h"

namespace wdl::os {
namespace {

using std::chrono::seconds;
using windows::consoleControlHandler;

TEST(WindowsSignalsTest, EachConsoleEventArrivesAsItsSignal) {
  struct Case {
    DWORD event;
    int signal;
  };
  for (Case c : {Case{CTRL_C_EVENT, kSigInt}, Case{CTRL_BREAK_EVENT, kSigInt},
                 Case{CTRL_CLOSE_EVENT, kSigTerm}, Case{CTRL_LOGOFF_EVENT, kSigTerm},
                 Case{CTRL_SHUTDOWN_EVENT, kSigTerm}}) {
    SCOPED_TRACE(c.event);
    auto queue = std::make_shared<Channel<int>>(1);
    auto notifier = notifySignals(queue, {kSigTerm, kSigInt});
    ASSERT_TRUE(notifier.ok()) << notifier.error().message();
    // The ending events hold the system's handler thread until the agent has wound down (the
    // notifier is dropped): the process ends as soon as the handler returns.
    auto handled = std::async(std::launch::async, [&] { return consoleControlHandler(c.event); });
    EXPECT_EQ(queue->receiveFor(seconds(10)), std::optional<int>(c.signal));
    if (c.signal == kSigTerm) {
      EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
          << "returned before the notifier was dropped";
    }
    notifier->reset();
    ASSERT_EQ(handled.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(handled.get(), TRUE);
  }
}

TEST(WindowsSignalsTest, EventsNotAskedForAreLeftToTheSystem) {
  auto queue = std::make_shared<Channel<int>>(1);
  {
    auto notifier = notifySignals(queue, {kSigTerm});
    ASSERT_TRUE(notifier.ok()) << notifier.error().message();
    EXPECT_EQ(consoleControlHandler(CTRL_C_EVENT), FALSE);
    EXPECT_FALSE(notifySignals(queue, {kSigInt}).ok()) << "one notifier at a time";
  }
  EXPECT_EQ(consoleControlHandler(CTRL_CLOSE_EVENT), FALSE) << "no notifier lives";
  EXPECT_FALSE(queue->tryReceive().has_value());
  auto again = notifySignals(queue, {kSigInt});
  EXPECT_TRUE(again.ok()) << "a notifier can be created again once dropped";
}

TEST(WindowsSignalsTest, CtrlBreakThroughTheConsole) {
  auto queue = std::make_shared<Channel<int>>(1);
  auto notifier = notifySignals(queue, {kSigTerm, kSigInt});
  ASSERT_TRUE(notifier.ok()) << notifier.error().message();
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    std::cout << "[ NOTE     ] GenerateConsoleCtrlEvent refused (" << ::GetLastError()
              << "): this process has no console (Wine without one); the events were checked "
                 "through the handler above\n";
    RecordProperty("console", "none");
    return;
  }
  EXPECT_EQ(queue->receiveFor(seconds(10)), std::optional<int>(kSigInt));
}

}  // namespace
}  // namespace wdl::os
