#include "localapi/docker_routes.h"

#include <memory>
#include <optional>

#include "base/escape.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "docker/levels.h"
#include "net/url.h"

namespace wdl::localapi {

namespace {

constexpr const char* kDefaultEndpoint = "unix:///var/run/docker.sock";

// The first value of `key` in a raw query, unescaped; pairs that do not unescape are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  // Each pass cuts one pair off the front: "a=1&b=2" yields "a=1" and leaves "b=2". The last pair
  // leaves an empty view, which ends the loop.
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    Result<std::string> k = queryUnescape(pair.substr(0, eq));
    if (!k.ok() || *k != key) continue;
    Result<std::string> v =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value that does not unescape does not end the search; a later pair with the same key can
    // still supply one.
    if (v.ok()) return *v;
  }
  return std::nullopt;
}

// A parameter that is present and not empty.
std::optional<std::string> param(const net::ServerRequest& request, std::string_view key) {
  std::optional<std::string> v = queryValue(request.rawQuery, key);
  // Empty counts as absent, so "docker_host=" selects the default endpoint and "enable_docker="
  // stores nothing.
  if (v && v->empty()) return std::nullopt;
  return v;
}

void handleGetDockerControl(const DockerControl& c, net::ResponseWriter& w) {
  auto [level, host] = c.stored();
  reply(w, 200,
        printf_format::sprintf("{\"enable_docker\":\"%s\",\"docker_host\":\"%s\"}",
                               docker::dockerLevelName(level), host));
}

void handlePutDockerControl(const DockerControl& c, net::ResponseWriter& w,
                            const net::ServerRequest& r) {
  std::optional<std::string> enable = param(r, "enable_docker");
  if (enable && !docker::isDockerFeatureName(*enable)) {
    reply(w, 400, "enable_docker parameter is not in " + docker::dockerFeatureNameList());
    return;
  }
  std::string endpoint = param(r, "docker_host").value_or(kDefaultEndpoint);
  if (!net::parseUrl(endpoint).ok()) {
    reply(w, 400, "docker_host parameter must be a well-formed URL (or absent)");
    return;
  }
  if (enable) {
    c.store(docker::dockerLevelOf(*enable), endpoint);
    c.setupDockerd();
    logf("Docker: enable_docker set to '%s'", *enable);
  }
  if (endpoint.rfind("unix://", 0) == 0 && c.stored().first > 0) {
    if (Error err = c.checkEngine(endpoint)) {
      logLine(err.message());
      if (err.message().find("permission denied") != std::string::npos) {
        reply(w, 200, "attempting restart of wendrel");
        c.restart("Unable to access Docker socket");
        return;
      }
    }
  }
  reply(w, 200);
}

}  // namespace

void addDockerRoutes(Router& router, DockerControl control) {
  auto c = std::make_shared<const DockerControl>(std::move(control));
  router.keep(c);
  router.add("/wdl/docker/control", {"GET"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               handleGetDockerControl(*c, w);
             });
  router.add("/wdl/docker/control", {"PUT"},
             [c](const RouteParams&, net::ResponseWriter& w, net::ServerRequest& r) {
               handlePutDockerControl(*c, w, r);
             });
}

}  // namespace wdl::localapi
