/*
 * Checks how the router picks a handler and what it answers when there is none. Routes are matched
 * on path and method, and parameters reach the handler decoded. A path that is known under other
 * methods gets a list of those methods; other paths get one of two general texts, depending on
 * whether they start with /wdl/. The sample handlers echo what they were given, so the body alone
 * shows which route ran and with which parameters.
 */
#include "localapi/router.h"

#include <gtest/gtest.h>

#include "fake_response.h"

namespace wdl::localapi {
namespace {

using wdl::testing::FakeRequest;
using wdl::testing::RecordedResponse;

// A router shaped like the agent's: plain, ":name" and regular-expression routes; each handler
// answers its own name and parameters.
Router sampleRouter() {
  Router router;
  auto named = [](std::string name) {
    // The name is captured by copy because the handler is called long after named has returned.
    return [name](const RouteParams& p, net::ResponseWriter& w, net::ServerRequest& r) {
      // The method is taken from the request and not from the route, which lets the HEAD case show
      // that a GET route served it.
      std::string text = name + " " + r.method;
      for (const auto& [k, v] : p) text += " " + k + "=" + v;
      reply(w, 200, text);
    };
  };
  router.add("/wdl/debug/cookbook", {"GET"}, named("getCookbook"));
  // The same path is added once for each method; the "only supports" answer has to gather the
  // methods from these separate routes.
  router.add("/wdl/debug/cookbook", {"DELETE"}, named("deleteCookbook"));
  router.add("/wdl/proc", {"GET"}, named("indexProc"));
  router.add("/wdl/proc/:name", {"GET"}, named("getProc"));
  router.add("/wdl/proc/:name", {"PUT"}, named("putProc"));
  router.add("/wdl/metrova/collectdv5", {"POST"}, named("collectd"));
  // The named group becomes the parameter "kind". The unnamed group inside it adds none, as the
  // echoed text shows.
  router.addRegex("^/wdl/run/(?P<kind>(recipe|scrivlet))$", {"POST"}, named("run"));
  return router;
}

TEST(Router, RoutesAndNotFoundAnswers) {
  Router router = sampleRouter();
  // A wrong method gives 404, not 405. HEAD is listed wherever GET is, but not for the POST-only
  // run route. A ":name" takes exactly one non-empty segment, so "/wdl/proc/" and "/wdl/proc/a/b"
  // match nothing, and neither does a segment with a broken escape or an encoded zero byte.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/wdl/proc", 200, "indexProc GET"},
      {"HEAD", "/wdl/proc", 200, "indexProc HEAD"},
      {"GET", "/wdl/proc?x=1", 200, "indexProc GET"},
      {"GET", "/wdl/proc/version", 200, "getProc GET name=version"},
      {"PUT", "/wdl/proc/log_level", 200, "putProc PUT name=log_level"},
      {"GET", "/wdl/proc/a%20b", 200, "getProc GET name=a b"},
      {"POST", "/wdl/run/recipe", 200, "run POST kind=recipe"},
      {"POST", "/wdl/run/scrivlet", 200, "run POST kind=scrivlet"},
      {"POST", "/wdl/proc", 404, "/wdl/proc only supports [GET HEAD]"},
      {"POST", "/wdl/proc/x", 404, "/wdl/proc/x only supports [GET HEAD PUT]"},
      {"PUT", "/wdl/debug/cookbook", 404, "/wdl/debug/cookbook only supports [DELETE GET HEAD]"},
      {"GET", "/wdl/run/recipe", 404, "/wdl/run/recipe only supports [POST]"},
      {"POST", "/wdl/run/other", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/proc/", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/proc/a/b", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/proc/%00", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/proc/%zz", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/nothing", 404, "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/other", 404, "WDL only handles paths starting with /api/ and /wdl/"},
      // Raw paths: what the proxy let through without the secret stays on that route.
      {"POST", "/wdl/metrova/collectdv5/../../proc", 404,
       "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
      {"GET", "/wdl/metrova/collectd%2F..%2F..%2Fproc", 404,
       "WDL only handles /wdl/{proc,debug,env,upgrade,metrova}"},
  };
  for (const auto& tc : cases) {
    // FakeRequest cuts the target at "?" but leaves escapes and ".." in the path, so decoding
    // "a%20b" to "a b" is the router's own work.
    FakeRequest req(tc.method, tc.target);
    RecordedResponse res;
    router.serve(req.request, res);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
  }
}

TEST(Router, FirstMatchingRouteWins) {
  Router router;
  // The parameter route is added first and also fits "/wdl/x/fixed". The order of adding decides,
  // not how exact the pattern is, so a fixed path must be added before a ":name" route that would
  // cover it.
  router.add("/wdl/x/:name", {"GET"},
             [](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               reply(w, 200, "param");
             });
  router.add("/wdl/x/fixed", {"GET"},
             [](const RouteParams&, net::ResponseWriter& w, net::ServerRequest&) {
               reply(w, 200, "fixed");
             });
  FakeRequest req("GET", "/wdl/x/fixed");
  RecordedResponse res;
  router.serve(req.request, res);
  EXPECT_EQ(res.body, "param");
}

}  // namespace
}  // namespace wdl::localapi
