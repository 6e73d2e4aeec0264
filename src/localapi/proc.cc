/*
 * Serves a small table of process facts that procVars builds anew for each request, so a log level
 * switched by PUT shows in the next GET. Both GET handlers go through that table, one encoding it
 * whole and one picking a single entry. PUT changes the settings object first and then calls the
 * optional setDebug hook.
 */
#include "localapi/proc.h"

#include "base/json.h"
#include "base/log.h"
#include "exec/script_env.h"
#include "lifecycle/self.h"
#include "pxclient/protocol.h"

namespace wdl::localapi {

namespace {

void handleIndexProc(const ProcDeps& deps, net::ResponseWriter& w) {
  Json vars(procVars(deps));
  std::string text;
  // dump() throws on a string it cannot encode, such as one that is not valid UTF-8. The text is
  // finished before anything is written, so a failure can still be answered with 500.
  try {
    text = vars.dump();
  } catch (const Json::exception& e) {
    logf("  Encoding the process variables as JSON failed: %s", e.what());
    return reply(w, 500);
  }
  reply(w, 200, text);
}

void handleGetProc(const ProcDeps& deps, const std::string& name, net::ResponseWriter& w) {
  auto vars = procVars(deps);
  auto it = vars.find(name);
  // "bin_path" also ends here when the executable's path could not be found, since procVars then
  // leaves it out.
  if (it == vars.end()) return reply(w, 404);
  reply(w, 200, it->second);
}

void handlePutProc(const ProcDeps& deps, const std::string& name, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  Result<std::string> payload = exec::readPayload(r.headers.get("Content-Type"), *r.body);
  if (!payload.ok()) return reply(w, 400, payload.error().message());
  if (name != "log_level")
    return reply(w, 400, "Unsupported proc var name. Supported values: log_level");
  int level;
  if (*payload == "info") {
    level = 0;
  } else if (*payload == "debug") {
    level = 1;
  } else {
    return reply(w, 400, "Unknown value for log_level provided, must be either info or debug");
  }
  // Asking for the level already in force answers 200 without a log line or a hook call: with
  // debug on, "debug" gives level 1 and both sides are true.
  if ((level == 1) == deps.settings->debugEnabled()) return reply(w, 200);
  logf("Wendrel10 logging set to %s\n", *payload);
  deps.settings->setLogLevel(level);
  if (deps.setDebug) deps.setDebug(level == 1);
  reply(w, 200);
}

}  // namespace

std::map<std::string, std::string> procVars(const ProcDeps& deps) {
  std::map<std::string, std::string> vars{
      {"full_version", deps.versionText},
      {"version", deps.version},
      {"identity", deps.agentId},
      {"log_level", deps.settings->debugEnabled() ? "debug" : "info"},
      {"protocol_version", std::to_string(pxclient::kProtocolVersion)},
      {"shutdown_kind", deps.settings->shutdownKind()},
  };
  Result<std::string> bin = deps.os->executablePath();
  if (bin.ok()) {
    vars["bin_path"] = *bin;
  } else {
    logLine("Error finding path to executable, upgrade may not work");
  }
  return vars;
}

void addProcRoutes(Router& router, ProcDeps procDeps) {
  auto shared = std::make_shared<const ProcDeps>(std::move(procDeps));
  const ProcDeps& deps = *shared;
  // The lambdas below hold only a reference into the shared copy, so the router must own it;
  // otherwise it would be destroyed when this function returns.
  router.keep(shared);
  router.add("/wdl/proc", {"GET"},
             [&deps](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleIndexProc(deps, w);
             });
  router.add("/wdl/proc/:name", {"GET"},
             [&deps](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest&) {
               handleGetProc(deps, p.at("name"), w);
             });
  router.add("/wdl/proc/:name", {"PUT"},
             [&deps](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutProc(deps, p.at("name"), w, r);
             });
}

}  // namespace wdl::localapi
