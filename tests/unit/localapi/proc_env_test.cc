/*
 * Exercises the handler made by createWdlHTTPHandler as a whole: process variables, the log level
 * switch, the extra script environment and login control. Requests go through the router in the
 * same thread, and their effects are read from the shared FakeSettings, the captured log and the
 * recorded debug switch. Login control also starts work in a separate task, so its log line has to
 * be waited for. The last tests call the login policy update and the form parsing directly.
 */
#include <gtest/gtest.h>

#include "fake_response.h"
#include "fake_settings.h"
#include "localapi/form_values.h"
#include "localapi/wdl_handler.h"
#include "login/login_policy.h"
#include "os/os.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::localapi {
namespace {

using wdl::testing::eventually;
using wdl::testing::FakeRequest;
using wdl::testing::FakeSettings;
using wdl::testing::RecordedResponse;

// Passes everything on to the real OS wrapper except the executable path, which fails. That makes
// the variable list the same on any machine and covers the case where the path can't be found.
class NoExecutableOs : public os::OsWrapper {
 public:
  NoExecutableOs() : os::OsWrapper(os::defaultOs()) {}
  Result<std::string> executablePath() override { return Error::New("no /proc here"); }
};

class LocalApiTest : public ::testing::Test {
 protected:
  // The handler gets pointers to settings and os and a callback that captures this. These members
  // are declared before router and so are destroyed after it.
  LocalApiTest() {
    WdlDeps deps;
    deps.proc.versionText = "Wendrel 10.1.2 - 2026-01-02 03:04:05 - abc";
    deps.proc.version = "10.1.2";
    deps.proc.agentId = "pallix:abc";
    deps.proc.settings = &settings;
    deps.proc.os = &os;
    // Stays without a value until the handler calls it, so "never called" differs from "switched
    // off".
    deps.proc.setDebug = [this](bool on) { clientDebug = on; };
    deps.settings = &settings;
    router = createWdlHTTPHandler(deps);
  }
  RecordedResponse call(std::string method, std::string target, std::string body = "",
                        std::string type = "") {
    FakeRequest req(std::move(method), std::move(target), std::move(body), std::move(type));
    RecordedResponse res;
    router->serve(req.request, res);
    return res;
  }

  wdl::testing::LogCapture log;
  FakeSettings settings;
  NoExecutableOs os;
  std::optional<bool> clientDebug;
  std::unique_ptr<Router> router;
};

TEST_F(LocalApiTest, ProcVariables) {
  settings.kind = "reboot";
  auto res = call("GET", "/wdl/proc");
  EXPECT_EQ(res.status, 200);
  // The whole body is compared, which also proves that bin_path is left out when the path is
  // unknown. The log level reads "info" because the fake starts at level 0.
  EXPECT_EQ(
      res.body,
      R"({"full_version":"Wendrel 10.1.2 - 2026-01-02 03:04:05 - abc","identity":"pallix:abc",)"
      R"("log_level":"info","protocol_version":"24","shutdown_kind":"reboot","version":"10.1.2"})");
  EXPECT_TRUE(log.contains("Error finding path to executable, upgrade may not work"));
  EXPECT_EQ(call("GET", "/wdl/proc/version").body, "10.1.2");
  // The name matches the route but no variable, so the body is empty and not the router's list of
  // handled paths.
  auto missing = call("GET", "/wdl/proc/nosuch");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(LocalApiTest, BinPathIsListedWhenKnown) {
  WdlDeps deps;
  deps.proc.settings = &settings;
  deps.proc.os = &os::defaultOs();
  deps.settings = &settings;
  // A second handler over the real OS wrapper, because the one in the fixture can't find its
  // executable.
  auto real = createWdlHTTPHandler(deps);
  FakeRequest req("GET", "/wdl/proc/bin_path");
  RecordedResponse res;
  real->serve(req.request, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, *os::defaultOs().executablePath());
}

TEST_F(LocalApiTest, LogLevelSwitch) {
  // The cases share one settings object and run in order, so level is the state left after each
  // request. A payload that is a number counts as missing. Without the JSON content type the body
  // itself is the value; with it the value is taken from "payload".
  struct Case {
    std::string name, body, type;
    int status;
    std::string answer;
    int level;
  } cases[] = {
      {"log_level", "warn", "", 400,
       "Unknown value for log_level provided, must be either info or debug", 0},
      {"version", "debug", "", 400, "Unsupported proc var name. Supported values: log_level", 0},
      {"log_level", R"({"payload":1})", "application/json", 400, "payload parameter missing", 0},
      {"log_level", "debug", "", 200, "", 1},
      {"log_level", R"({"payload":"info"})", "application/json", 200, "", 0},
      {"log_level", R"({"payload":"debug"})", "application/json", 200, "", 1},
      {"log_level", "debug", "", 200, "", 1},  // unchanged: no save
  };
  for (const auto& tc : cases) {
    auto res = call("PUT", "/wdl/proc/" + tc.name, tc.body, tc.type);
    EXPECT_EQ(res.status, tc.status) << tc.body;
    EXPECT_EQ(res.body, tc.answer) << tc.body;
    EXPECT_EQ(settings.level, tc.level) << tc.body;
  }
  // The level goes 0 to 1, 1 to 0 and 0 to 1, which makes three saves. The refused requests and
  // the repeated "debug" add none.
  EXPECT_EQ(settings.saves, 3);
  EXPECT_EQ(clientDebug, true);
  // Two of the three changes were to debug; the repeated request logs nothing more.
  EXPECT_EQ(log.count("Wendrel10 logging set to debug"), 2u);
  EXPECT_EQ(call("GET", "/wdl/proc/log_level").body, "debug");
}

TEST_F(LocalApiTest, ScriptExtraEnvironment) {
  EXPECT_EQ(call("GET", "/wdl/env").body, "{}");
  EXPECT_EQ(call("PUT", "/wdl/env/B", R"({"payload":"json value"})", "application/json").status,
            200);
  // As text/plain the body is stored as it came, braces included, although it looks like the JSON
  // form. That is why its quotes are escaped in the listing further down.
  EXPECT_EQ(call("PUT", "/wdl/env/A", R"({"payload":"raw"})", "text/plain").status, 200);
  auto bad = call("PUT", "/wdl/env/C", R"({"other":"x"})", "application/json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "payload parameter missing");
  EXPECT_EQ(call("PUT", "/wdl/env/C", "{not json", "application/json").status, 400);
  EXPECT_EQ(call("GET", "/wdl/env").body, R"({"A":"{\"payload\":\"raw\"}","B":"json value"})");
  EXPECT_EQ(call("GET", "/wdl/env/B").body, "json value");
  // Neither of the two refused requests left an entry behind.
  EXPECT_EQ(call("GET", "/wdl/env/C").status, 404);
  EXPECT_EQ(call("DELETE", "/wdl/env/B").status, 204);
  // Deleting a name that was never set succeeds too, and still goes through a save.
  EXPECT_EQ(call("DELETE", "/wdl/env/never").status, 204);
  EXPECT_EQ(call("GET", "/wdl/env").body, R"({"A":"{\"payload\":\"raw\"}"})");
  // Two accepted PUTs and two DELETEs.
  EXPECT_EQ(settings.saves, 4);
  EXPECT_EQ(call("POST", "/wdl/env/A").body, "/wdl/env/A only supports [DELETE GET HEAD PUT]");
}

TEST_F(LocalApiTest, ManagedLoginControl) {
  EXPECT_EQ(call("GET", "/wdl/login/control").body, R"({"enable_login":"off"})");
  // Values are matched with their case, so "ON" is refused, and a missing parameter is treated
  // like an unknown state.
  for (std::string bad : {"", "?enable_login=ON", "?enable_login=maybe", "?other=on"}) {
    auto res = call("PUT", "/wdl/login/control" + bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "Unknown state provided") << bad;
  }
  EXPECT_EQ(settings.saves, 0);
  // When the parameter is repeated the first value counts, here "compat".
  EXPECT_EQ(call("PUT", "/wdl/login/control?enable_login=compat&enable_login=off").status, 200);
  EXPECT_EQ(call("GET", "/wdl/login/control").body, R"({"enable_login":"compat"})");
  EXPECT_EQ(settings.saves, 1);
  // The policy start runs in a task of its own.
  const char* disabled =
      "Managed login disabled: No path for the NSS login policy file has been defined for this OS";
  // The request may be answered before the task has logged, so the test polls for the line.
  ASSERT_TRUE(eventually([&] { return log.contains(disabled); }));
  EXPECT_EQ(log.count(disabled), 1u);
  EXPECT_EQ(call("PUT", "/wdl/login/control?enable_login=off").status, 200);
  EXPECT_EQ(settings.login, "off");
}

TEST(ManagedLogin, PushedPolicyIsSkipped) {
  wdl::testing::LogCapture log;
  login::updateLoginPolicy(Json::object());
  EXPECT_TRUE(
      log.contains("Skipping login policy: No path for the NSS login policy file has "
                   "been defined for this OS"));
}

TEST(FormValues, QueryAndFormBody) {
  // Repeated names keep their values in order, "+" becomes a blank, and a name without "=" gets an
  // empty value. The pair with the broken escape "%zz" is dropped without losing the ones after
  // it.
  FormValues q = parseQuery("a=1&b=x+y&a=2&bad=%zz&&c");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  // Both places carry a path: a form body takes precedence over the query and is decoded. With
  // text/plain the body is not parsed, so the query's value is used.
  FakeRequest form("POST", "/x?path=/query", "path=%2Fbody", "application/x-www-form-urlencoded");
  EXPECT_EQ(formValue(form.request, "path"), "/body");
  FakeRequest query("POST", "/x?path=/query", "path=/body", "text/plain");
  EXPECT_EQ(formValue(query.request, "path"), "/query");
  EXPECT_EQ(formValue(query.request, "none"), std::nullopt);
}

}  // namespace
}  // namespace wdl::localapi
