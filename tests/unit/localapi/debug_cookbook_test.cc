/*
 * Sends requests straight to the debug cookbook routes and checks the answer together with the
 * stored path. A PUT takes the path from the query or a form body, brings it to its shortest
 * absolute form and stores it; GET reads it back and DELETE empties it. The cleaning function is
 * also tested alone, with an empty result for input that is not absolute.
 */
#include <gtest/gtest.h>

#include "fake_response.h"
#include "localapi/debug_cookbook_routes.h"
#include "support/log_capture.h"

namespace wdl::localapi {
namespace {

using wdl::testing::FakeRequest;
using wdl::testing::RecordedResponse;

TEST(DebugCookbook, CleanAbsolutePath) {
  // "/srv/./a/../cookbooks/" loses ".", lets ".." cancel "a" and drops the end slash. The root
  // stays "/", so an empty result is left for relative or empty input.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/srv/cookbooks", "/srv/cookbooks"},
      {"/srv/./a/../cookbooks/", "/srv/cookbooks"},
      {"//srv//cookbooks", "/srv/cookbooks"},
      {"/", "/"},
      {"srv/cookbooks", ""},
      {"./srv", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanAbsolutePath(c.in), c.out) << c.in;
}

class DebugCookbookTest : public ::testing::Test {
 protected:
  // The routes work on this same path object, so a test can preset it or read it after a request
  // without going through HTTP.
  DebugCookbookTest() { addDebugCookbookRoutes(router, path); }
  RecordedResponse call(std::string method, std::string target, std::string body = "",
                        std::string type = "") {
    FakeRequest req(std::move(method), std::move(target), std::move(body), std::move(type));
    RecordedResponse res;
    router.serve(req.request, res);
    return res;
  }

  wdl::testing::LogCapture log;
  exec::DebugCookbookPath path;
  Router router;
};

TEST_F(DebugCookbookTest, SetReadAndClear) {
  EXPECT_EQ(call("GET", "/wdl/debug/cookbook").status, 200);
  EXPECT_EQ(call("GET", "/wdl/debug/cookbook").body, "");

  RecordedResponse put = call("PUT", "/wdl/debug/cookbook?path=/srv/cb/./x/..");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(path.get(), "/srv/cb");
  EXPECT_EQ(call("GET", "/wdl/debug/cookbook").body, "/srv/cb");

  // A form body counts as well as the query.
  put = call("PUT", "/wdl/debug/cookbook", "path=%2Fopt%2Fcb", "application/x-www-form-urlencoded");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(path.get(), "/opt/cb");

  RecordedResponse del = call("DELETE", "/wdl/debug/cookbook");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(path.get(), "");
}

TEST_F(DebugCookbookTest, RefusedPathsChangeNothing) {
  // A path is set first so that a refused request which cleared or replaced it would show.
  path.set("/srv/cb");
  struct Case {
    std::string target, body, logged;
  } cases[] = {
      {"/wdl/debug/cookbook", "path= missing", "  Path parameter missing"},
      {"/wdl/debug/cookbook?path=", "path= missing", "  Path parameter missing"},
      {"/wdl/debug/cookbook?path=cb/x", "path must be absolute",
       "  Path parameter is not absolute"},
  };
  for (const auto& c : cases) {
    RecordedResponse res = call("PUT", c.target);
    EXPECT_EQ(res.status, 400) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_TRUE(log.contains(c.logged)) << c.target;
    EXPECT_EQ(path.get(), "/srv/cb") << c.target;
  }
  // The method list is sorted and counts HEAD alongside GET.
  EXPECT_EQ(call("POST", "/wdl/debug/cookbook").body,
            "/wdl/debug/cookbook only supports [DELETE GET HEAD PUT]");
}

}  // namespace
}  // namespace wdl::localapi
