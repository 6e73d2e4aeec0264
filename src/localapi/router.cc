#include "localapi/router.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/escape.h"
#include "base/printf_format.h"

namespace wdl::localapi {

struct Router::Route {
  std::vector<std::string> segments;  // plain pattern split at '/'; ":x" is a parameter
  std::unique_ptr<re2::RE2> regex;    // set for a regular-expression route
  std::vector<std::string> methods;
  RouteHandler handler;
};

namespace {

// Empty parts are kept: "/wdl/proc" gives "", "wdl", "proc", and "/wdl/proc/" gives a fourth,
// empty part, which is why a trailing slash fails the count check in matchPath. For the last part
// slash is npos, and substr cuts the huge length down to what is left.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::vector<std::string> withHead(std::initializer_list<std::string_view> methods) {
  std::vector<std::string> out(methods.begin(), methods.end());
  if (std::find(out.begin(), out.end(), "GET") != out.end() &&
      std::find(out.begin(), out.end(), "HEAD") == out.end())
    out.emplace_back("HEAD");
  return out;
}

}  // namespace

// These are defined here because the vector of unique_ptr<Route> needs the complete Route to
// destroy its elements, and the header only declares it.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view pattern, std::initializer_list<std::string_view> methods,
                 RouteHandler handler) {
  auto route = std::make_unique<Route>();
  route->segments = splitPath(pattern);
  route->methods = withHead(methods);
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::addRegex(std::string_view expression, std::initializer_list<std::string_view> methods,
                      RouteHandler handler) {
  auto route = std::make_unique<Route>();
  route->regex = std::make_unique<re2::RE2>(expression);
  route->methods = withHead(methods);
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matchPath(const Route& route, std::string_view path, RouteParams& params) {
  // A failed match can leave parameters from its earlier segments behind; clearing keeps them from
  // reaching the handler of a later route.
  params.clear();
  if (route.regex) {
    const re2::RE2& re = *route.regex;
    int groups = re.NumberOfCapturingGroups();
    // RE2 puts the whole match at index 0, so one extra slot lets the group numbers be used as
    // indexes directly.
    std::vector<re2::StringPiece> captures(static_cast<size_t>(groups) + 1);
    if (!re.Match(path, 0, path.size(), re2::RE2::ANCHOR_BOTH, captures.data(),
                  static_cast<int>(captures.size())))
      return false;
    for (const auto& [name, index] : re.NamedCapturingGroups())
      params[name] = std::string(captures[static_cast<size_t>(index)]);
    return true;
  }
  std::vector<std::string> parts = splitPath(path);
  if (parts.size() != route.segments.size()) return false;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& want = route.segments[i];
    // A segment of just ":" has no name and is compared literally.
    if (want.size() > 1 && want[0] == ':') {
      if (parts[i].empty()) return false;
      // Decoding follows the split, so an encoded slash adds no segment: "a%2Fb" is one part and
      // arrives as "a/b".
      Result<std::string> value = pathUnescape(parts[i]);
      if (!value.ok() || value->find('\0') != std::string::npos) return false;
      params[want.substr(1)] = std::move(value).value();
    } else if (parts[i] != want) {
      return false;
    }
  }
  return true;
}

void Router::serve(net::ServerRequest& request, net::ResponseWriter& response) const {
  RouteParams params;
  for (const auto& route : routes_) {
    if (std::find(route->methods.begin(), route->methods.end(), request.method) ==
        route->methods.end())
      continue;
    if (matchPath(*route, request.path, params)) return route->handler(params, response, request);
  }
  handleNotFound(request, response);
}

void Router::handleNotFound(net::ServerRequest& request, net::ResponseWriter& response) const {
  std::vector<std::string> allowed;
  RouteParams ignored;
  for (const auto& route : routes_) {
    if (matchPath(*route, request.path, ignored))
      allowed.insert(allowed.end(), route->methods.begin(), route->methods.end());
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string body;
  if (!allowed.empty()) {
    body = printf_format::sprintf("%s only supports %v", request.path, allowed);
  } else if (request.path.starts_with("/wdl/")) {
    body = "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}";
  } else {
    body = "WDL only handles paths starting with /api/ and /wdl/";
  }
  reply(response, 404, body);
}

void reply(net::ResponseWriter& response, int status, std::string_view body) {
  response.writeHeader(status);
  if (!body.empty()) (void)response.write(body);  // a caller that has gone needs no answer
}

// The handler holds this object's address, so moving the router after this call would leave the
// handler pointing at the moved-from object.
net::HttpHandler Router::handler() const {
  return [this](net::ServerRequest& request, net::ResponseWriter& response) {
    serve(request, response);
  };
}

}  // namespace wdl::localapi
