// The router's lifecycle requests: run a runlist the platform sends, have a script scheduled,
// decommission the instance, take part in a reboot, pass a login-policy update on; and the
// operation result object every request is answered with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "exec/executable_bundle.h"
#include "exec/thread_queues.h"
#include "lifecycle/lifecycle.h"
#include "lifecycle/stats.h"
#include "pxclient/websocket.h"

namespace wdl::lifecycle {

// {"json_class":"Pallix::OperationResult","data":[0,null]}
const OrderedJson& successResult();
// {"json_class":"Pallix::OperationResult","data":[1,"<message>"]}
OrderedJson errorResult(const std::string& message);
// [0, value]
OrderedJson successValue(OrderedJson value);

struct RouterHandlerDeps {
  Lifecycle* lifecycle = nullptr;  // not null: decommission, shutdown and the reboot hand-off
  std::string osType;              // "windows" runs the decommission sequence in the request
  std::function<std::shared_ptr<exec::ResultQueue>(exec::ExecutableBundle bundle, bool boot)>
      enqueueBundle;
  std::function<Error(const Json& data)> fetchExecutableBundle;
  // Stores the shutdown kind under the state lock (not saved).
  std::function<void(const std::string& kind)> setShutdownKind;
  std::function<void(const Json& data)> updateLoginPolicy;
  Stats* stats = nullptr;  // not null: the ping and statistics answers
};

// The seven registrations, by "Type Path". The deps must outlive the table's use.
void registerLifecycleHandlers(pxclient::WSDispatch& table, const RouterHandlerDeps& deps);

// The shutdown kind of a decommission request: the "kind" text, "terminate" for an empty text,
// empty when missing or not a text.
std::string decommissionKind(const Json& data);
// The requesting user as the log shows it: the "user_id" number cut to an integer, or
// "unknown" when it is missing, not a number or beyond a 64-bit integer.
std::string decommissionUser(const Json& data);

}  // namespace wdl::lifecycle
