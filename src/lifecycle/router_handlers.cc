#include "lifecycle/router_handlers.h"

#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::lifecycle {

namespace {

// The code comes first in the data array: errorResult("x") gives [1, "x"], and a plain success
// gives [0, null].
OrderedJson operationResult(int code, OrderedJson value) {
  OrderedJson result = OrderedJson::object();
  result["json_class"] = "Pallix::OperationResult";
  result["data"] = OrderedJson::array({code, std::move(value)});
  return result;
}

void handleScheduleBundle(const RouterHandlerDeps& deps, const pxclient::WSMessage& msg) {
  Result<exec::ExecutableBundle> bundle = exec::parseExecutableBundle(msg.Data);
  if (!bundle.ok()) {
    const std::string message =
        printf_format::sprintf("Error parsing executable bundle: %s", bundle.error());
    logLine(message);
    (void)msg.Reply(errorResult(message));  // a dead connection: the read loop sees it
    return;
  }
  (void)msg.Reply(successResult());  // as above
  std::optional<Error> result = deps.enqueueBundle(std::move(bundle.value()), false)->receive();
  if (result && *result) logf("Error running executable bundle: %s", *result);
}

void handleInstanceScheduleExecute(const RouterHandlerDeps& deps, const pxclient::WSMessage& msg) {
  logf("Request to execute script: %#v", msg.Data);
  if (Error err = deps.fetchExecutableBundle(msg.Data)) {
    logf("Error fetching bundle to execute script: %s", err);
  }
}

void handleScheduleDecommission(const RouterHandlerDeps& deps, std::atomic<bool>& running,
                                const pxclient::WSMessage& msg) {
  const std::string kind = decommissionKind(msg.Data);
  // Two sequences at once would run the decommission runlist and the shutdown command twice;
  // once one has ended (its shutdown command may have failed) a new request runs again.
  if (running.exchange(true)) {
    const std::string message = printf_format::sprintf(
        "Refusing decommissioning request for '%s': a decommission is already running", kind);
    logLine(message);
    (void)msg.Reply(errorResult(message));  // a dead connection: the read loop sees it
    return;
  }
  struct EndOfSequence {
    std::atomic<bool>& running;
    ~EndOfSequence() { running.store(false); }
  } end{running};
  (void)msg.Reply(successResult());  // a dead connection: the read loop sees it
  deps.setShutdownKind(kind);
  logf("Received decommissioning request for '%s' issued by PX user id=%s, telling OS to shut down",
       kind, decommissionUser(msg.Data));
  if (deps.osType == "windows") {
    logLine("Running decommission scripts on Windows OS");
    deps.lifecycle->decommission();
  }
  deps.lifecycle->osShutdownOperation(kind);
}

void handleReboot(const RouterHandlerDeps& deps, const pxclient::WSMessage& msg) {
  (void)msg.Reply(successResult());       // a dead connection: the read loop sees it
  (void)deps.lifecycle->handOffReboot();  // false: the agent is going away anyway
}

}  // namespace

const OrderedJson& successResult() {
  static const OrderedJson result = operationResult(0, nullptr);
  return result;
}

OrderedJson errorResult(const std::string& message) { return operationResult(1, message); }

OrderedJson successValue(OrderedJson value) { return operationResult(0, std::move(value)); }

// An empty string means "terminate", but a missing or non-string kind gives "", which later
// suppresses the "decommissioned" report.
std::string decommissionKind(const Json& data) {
  auto kind = data.find("kind");
  if (kind == data.end() || !kind->is_string()) return "";
  const std::string text = kind->get<std::string>();
  return text.empty() ? "terminate" : text;
}

std::string decommissionUser(const Json& data) {
  auto user = data.find("user_id");
  if (user == data.end() || !user->is_number()) return "unknown";
  // Unsigned first: the integer test holds for unsigned numbers too, which would wrap negative.
  if (user->is_number_unsigned()) return std::to_string(user->get<uint64_t>());
  if (user->is_number_integer()) return std::to_string(user->get<int64_t>());
  double value;  // truncated toward zero, through modf as in pxclient/serialized_object.h
  std::modf(user->get<double>(), &value);
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return "unknown";
  return std::to_string(static_cast<int64_t>(value));
}

void registerLifecycleHandlers(pxclient::WSDispatch& table, const RouterHandlerDeps& deps) {
  const RouterHandlerDeps* d = &deps;
  auto decommissioning = std::make_shared<std::atomic<bool>>(false);
  table["Request /instance_scheduler/schedule_bundle"] = [d](const pxclient::WSMessage& m) {
    handleScheduleBundle(*d, m);
  };
  table["Request /instance_scheduler/schedule_decommission"] =
      [d, decommissioning](const pxclient::WSMessage& m) {
        handleScheduleDecommission(*d, *decommissioning, m);
      };
  table["Push /instance_scheduler/execute"] = [d](const pxclient::WSMessage& m) {
    handleInstanceScheduleExecute(*d, m);
  };
  table["Push /instance_services/update_login_policy"] = [d](const pxclient::WSMessage& m) {
    d->updateLoginPolicy(m.Data);
  };
  table["Request /instance_services/reboot"] = [d](const pxclient::WSMessage& m) {
    handleReboot(*d, m);
  };
  table["Request /agent_manager/ping"] = [d](const pxclient::WSMessage& m) {
    d->stats->handlePingRequest(m);
  };
  table["Request /agent_manager/stats"] = [d](const pxclient::WSMessage& m) {
    d->stats->handleStatsRequest(m);
  };
}

}  // namespace wdl::lifecycle
