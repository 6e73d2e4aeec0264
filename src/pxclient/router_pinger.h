// Keeps one router connection alive with pings and gives up on it when the pongs stop.
#pragma once

#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/log.h"
#include "base/task_group.h"
#include "net/ws_connection.h"

namespace wdl::pxclient {

struct PingerDeps {
  Clock& clock;
  Logger& log;
  // Ends the pinger: no ping, time-out or close after it.
  std::stop_token stop;
  // Writes the pinger's log lines. The log may be stuck behind the very data write a close is to
  // break (the log entry's upload waits for the lock that write holds), so no line is written on
  // the connection's thread.
  TaskGroup& tasks;
};

// Runs on the connection's own thread as a single timer, so an idle connection wakes once per
// ping (and once per pong). A ping goes out at once and then every timeout/3; one that fails, or
// that has not gone out when the next is due ("i/o timeout"), closes the connection and logs
// "WS: error sending ping: ...", in that order. When no pong has come for `timeout`, it logs
// "WS: ping timed out! Sending close message.", writes a close frame and closes the connection
// 5 s later. Each side runs out on its own: pings go on until one fails (on a connection that
// was closed meanwhile, the next one), the time-out falls due once even then.
void startPinger(net::WSConnection& conn, Clock::Duration timeout, const PingerDeps& deps);

}  // namespace wdl::pxclient
