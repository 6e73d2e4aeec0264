// Keeps one router connection alive with pings and gives up on it when the pongs stop.
#pragma once

#include <functional>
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
  // Ends the tasks early (the connection is still closed). Must not depend on the lock that
  // data writes hold: these tasks are what breaks a write stuck on a dead peer.
  std::stop_token stop;
  TaskGroup& tasks;  // runs the two tasks below
};

// Starts two tasks for `conn`. The ping task writes a ping every timeout/3 (each with that long
// to go out) and closes the connection when a ping fails. The time-out task waits until no pong
// has come for `timeout`, then writes a close frame, waits 5 s and closes the connection; it
// outlives the ping task and then only touches a connection that is closed already.
void startPinger(std::shared_ptr<net::WSConnection> conn, Clock::Duration timeout,
                 const PingerDeps& deps);

}  // namespace wdl::pxclient
