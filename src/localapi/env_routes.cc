/*
 * Lists, reads, sets and removes the extra script variables over HTTP. Reads work on a snapshot
 * from scriptExtraEnv, while changes are passed as a callback to changeScriptExtraEnv, which edits
 * the map under the state lock and then saves. The handlers keep no state of their own and share
 * the settings by pointer.
 */
#include "localapi/env_routes.h"

#include "base/json.h"
#include "base/log.h"
#include "exec/script_env.h"

namespace wdl::localapi {

namespace {

void handleIndexEnv(AgentSettings& settings, net::ResponseWriter& w) {
  Json vars(settings.scriptExtraEnv());
  std::string text;
  try {
    // dump() throws when a name or value is not valid UTF-8, so one such entry fails the whole
    // list. With no variables the answer is "{}".
    text = vars.dump();
  } catch (const Json::exception& e) {
    logf("  Encoding the extra variables as JSON failed: %s", e.what());
    return reply(w, 500);
  }
  reply(w, 200, text);
}

void handleGetEnv(AgentSettings& settings, const std::string& name, net::ResponseWriter& w) {
  EnvMap vars = settings.scriptExtraEnv();
  auto it = vars.find(name);
  if (it == vars.end()) return reply(w, 404);
  reply(w, 200, it->second);
}

void handlePutEnv(AgentSettings& settings, const std::string& name, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  // The body is read before the state lock is taken, so a slow sender does not hold it, and a
  // refused body leaves the variable as it was.
  Result<std::string> payload = exec::readPayload(r.headers.get("Content-Type"), *r.body);
  if (!payload.ok()) return reply(w, 400, payload.error().message());
  // Adds the name or overwrites its value. The callback runs with the state lock held, so it must
  // not call back into settings.
  settings.changeScriptExtraEnv([&](EnvMap& vars) { vars[name] = *payload; });
  reply(w, 200);
}

void handleDeleteEnv(AgentSettings& settings, const std::string& name, net::ResponseWriter& w) {
  // Erasing an unknown name does nothing, so the answer is 204 whether or not the variable
  // existed.
  settings.changeScriptExtraEnv([&](EnvMap& vars) { vars.erase(name); });
  reply(w, 204);
}

}  // namespace

void addEnvRoutes(Router& router, AgentSettings& settings) {
  AgentSettings* s = &settings;
  router.add("/wdl/env", {"GET"},
             [s](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleIndexEnv(*s, w);
             });
  router.add("/wdl/env/:name", {"GET"},
             [s](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest&) {
               handleGetEnv(*s, p.at("name"), w);
             });
  router.add("/wdl/env/:name", {"PUT"},
             [s](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutEnv(*s, p.at("name"), w, r);
             });
  router.add("/wdl/env/:name", {"DELETE"},
             [s](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest&) {
               handleDeleteEnv(*s, p.at("name"), w);
             });
}

}  // namespace wdl::localapi
