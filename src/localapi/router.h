// The request router of the local control API. Routes are tried in the order they were added; the
// first whose pattern and method match handles the request. A request that matches none is
// answered 404 with a text that names what the path does accept.
//
// Patterns match the raw request path (nothing decoded, no dot segment removed), so the path that
// the proxy checked is exactly the path routed here:
//   "/wdl/proc"        the whole path, exactly (no trailing slash, no extra segment);
//   "/wdl/proc/:name"  ":name" is one non-empty segment, handed over percent-decoded as the
//                      parameter "name" (a segment that does not decode, or decodes to a NUL
//                      byte, matches nothing);
//   addRegex(...)      an RE2 expression matched against the whole path; its named groups are
//                      the parameters.
// A route added for GET also answers HEAD (the server then sends no body).
//
// Adding routes (from createWdlHTTPHandler and the registration functions it calls):
//   router.add("/wdl/metrova/exec/:name", {"PUT"},
//              [&](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest& r) {
//                handlePutMetrovaExecName(p.at("name"), w, r);
//              });
// The table is built before the server starts and never changes; serve() is then thread-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace re2 {
class RE2;
}

namespace wdl::localapi {

using RouteParams = std::map<std::string, std::string>;
using RouteHandler = std::function<void(const RouteParams& params, net::ResponseWriter& response,
                                        net::ServerRequest& request)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // A plain or ":name" pattern for the methods given ("GET" brings "HEAD").
  void add(std::string_view pattern, std::initializer_list<std::string_view> methods,
           RouteHandler handler);
  // A regular-expression route. REQUIRES: a valid RE2 expression.
  void addRegex(std::string_view expression, std::initializer_list<std::string_view> methods,
                RouteHandler handler);

  // Handles the request with the first matching route, else handleNotFound.
  void serve(net::ServerRequest& request, net::ResponseWriter& response) const;

  // As an HTTP handler; the router must outlive the server.
  net::HttpHandler handler() const;

  // Keeps `value` alive as long as the router, for what its handlers refer to.
  void keep(std::shared_ptr<const void> value) { kept_.push_back(std::move(value)); }

 private:
  struct Route;
  // Whether the route's pattern matches the path; fills params when it does.
  static bool matchPath(const Route& route, std::string_view path, RouteParams& params);
  void handleNotFound(net::ServerRequest& request, net::ResponseWriter& response) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::shared_ptr<const void>> kept_;
};

// Answers with the status and, unless empty, the body as is (no line feed added).
void reply(net::ResponseWriter& response, int status, std::string_view body = "");

}  // namespace wdl::localapi
