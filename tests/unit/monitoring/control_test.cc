#include "monitoring/control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <shared_mutex>

#include "fake_plugin_process.h"
#include "localapi/metrova_routes.h"
#include "monitoring/levels.h"
#include "support/eventually.h"
#include "support/fake_client.h"
#include "support/kept_for_process.h"
#include "support/log_capture.h"
#include "unit/localapi/fake_response.h"

namespace wdl::monitoring {
namespace {

using namespace std::chrono_literals;
using wdl::testing::eventually;
using wdl::testing::FakeClient;
using wdl::testing::LogCapture;
using wdl::testing::PostView;
using wdl::testing::RecordedPost;
using wdl::testing::reply;

// Keeps the settings in memory and counts saves, so a test can tell a real change from a repeated
// one. Callbacks run with the lock held and must not call read() or update() again, as the mutex
// is not recursive.
class FakeStore : public MetrovaStore {
 public:
  void read(const std::function<void(const MetrovaValues&)>& f) override {
    std::shared_lock lock(mu);
    f({host, id, features, plugins});
  }
  // The callback gets pointers and changes the fields in place. They should be used only during
  // the call, while the exclusive lock is held.
  void update(const std::function<void(const MetrovaFields&)>& f) override {
    std::unique_lock lock(mu);
    f({&host, &id, &features, &plugins});
  }
  void save() override { saves++; }
  bool debugEnabled() override { return false; }

  std::shared_mutex mu;
  // A new store has no host and no id, and its level name is none, so a daemon set up from it
  // starts disabled.
  std::string host, id, features = "none";
  std::map<std::string, MetrovaPlugin> plugins;
  std::atomic<int> saves{0};
};

// Each query succeeds and leaves the result vector untouched, so the control sees a system that
// reports no rows.
class NoWmi : public os::Wmi {
  Error query(const std::string&, std::vector<os::Win32_PerfRawData_PerfOS_Processor>&) override {
    return Error();
  }
  Error query(const std::string&, std::vector<os::Win32_OperatingSystem>&) override {
    return Error();
  }
  Error query(const std::string&, std::vector<os::Win32_LogicalDisk>&) override { return Error(); }
  Error query(const std::string&,
              std::vector<os::Win32_PerfRawData_Tcpip_NetworkInterface>&) override {
    return Error();
  }
};

// An empty argument leaves its field out of the JSON altogether, which is how the setup tests
// model an instance without an id or a collector. The self link is the same path that the fixture
// gives to the tags.
pxclient::Instance instance(std::string id, std::string server) {
  Json j = {{"links", Json::array({{{"rel", "self"}, {"href", "/api/clouds/1/instances/ABC"}}})}};
  if (!id.empty()) j["monitoring_id"] = id;
  if (!server.empty()) j["monitoring_collector_http"] = server;
  return pxclient::Instance(j);
}

struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  FakeStore store;
  tag::SelfCollection tags;
  NoWmi wmi;
  // Both outlive the plugins' detached start and stop tasks, which may still run after the test.
  testing::FakeLauncher& launcher = wdl::testing::keptForProcess(new testing::FakeLauncher());
  FakeClock& clock = wdl::testing::keptForProcess(new FakeClock());
  std::unique_ptr<MetrovaControl> control;

  Fixture() {
    // The default answer for uploads; a test that needs others installs its own handler.
    client->onMetrova([](const PostView&) { return reply(200, "200 OK", "ok"); });
    tags.SetClient(client);
    tags.SetSelf("/api/clouds/1/instances/ABC");
    MetrovaControlDeps deps;
    deps.store = &store;
    deps.client = client;
    deps.tags = &tags;
    // Shows up in the upload paths, as in /push/acct/71/collectdv5.
    deps.account = "71";
    deps.baseEnv = {{"PATH", "/bin"}};
    deps.clock = &clock;
    deps.wmi = &wmi;
    deps.launcher = launcher.launcher();
    control = std::make_unique<MetrovaControl>(std::move(deps));
  }
  ~Fixture() {
    // Stops the daemon while the objects it works with are still alive. The pointer is null when
    // setup created no daemon.
    if (auto mon = control->mon()) mon->Stop();
  }
  // Joins URI and body with a space, in posting order, so that one comparison covers both and a
  // prefix check can pick out the URI.
  std::vector<std::string> tagPosts() {
    std::vector<std::string> out;
    for (const RecordedPost& p : client->posts()) out.push_back(p.uri + " " + p.body);
    return out;
  }
};

// Names are accepted in any letter case but must match as a whole, so a trailing space or a level
// number such as 3 is refused. Storing a name first makes it canonical: TRUE becomes all, which is
// level 3, and false becomes none, level 0.
TEST(MetrovaLevels, Names) {
  EXPECT_EQ(monitoringFeatureNameList(), "all|extra|false|none|true|util");
  for (const char* ok : {"all", "ALL", "None", "true", "FALSE", "util", "eXtra"}) {
    EXPECT_TRUE(isMonitoringFeatureName(ok)) << ok;
  }
  for (const char* bad : {"", "al", "all ", "allx", "3", "none|util"}) {
    EXPECT_FALSE(isMonitoringFeatureName(bad)) << bad;
  }
  struct Case {
    const char* given;
    const char* stored;
    int level;
  };
  const Case cases[] = {{"true", "all", 3},  {"false", "none", 0}, {"ALL", "all", 3},
                        {"Util", "util", 1}, {"TRUE", "all", 3},   {"extra", "extra", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalFeatureName(c.given), c.stored);
    EXPECT_EQ(featureLevel(canonicalFeatureName(c.given)), c.level);
  }
  // The level lookup itself is case-sensitive and gives 0 for a name it does not know, so a name
  // has to be made canonical before it is looked up.
  EXPECT_EQ(featureLevel("ALL"), 0);
}

// One half of the pair is missing in each round. The values received are stored and logged all the
// same, but no daemon is created, and later control and plugin calls answer that monitoring is not
// initialized.
TEST(MetrovaSetup, WithoutIdOrHostThereIsNoDaemon) {
  for (auto [id, host] : {std::pair{"", "m.example"}, std::pair{"AB-12345678", ""}}) {
    LogCapture log;
    Fixture f;
    f.control->setupMonitoring(instance(id, host));
    EXPECT_EQ(f.control->mon(), nullptr);
    EXPECT_EQ(f.store.id, id);
    EXPECT_EQ(f.store.host, host);
    EXPECT_TRUE(log.contains(std::string("Monitoring info from API1.5: server=") + host +
                             " id=" + id));
    EXPECT_EQ(f.control->putControl(std::nullopt, "all").body, "monitoring not initialized");
    EXPECT_EQ(f.control->putExecName("p", "/bin/sh", {}).body, "monitoring not initialized");
    EXPECT_EQ(f.control->deleteExecName("p").body, "monitoring not initialized");
  }
}

// Settings kept from earlier are applied during setup without any further call: extra gives level
// 2, and the stored plugin is launched with its argument.
TEST(MetrovaSetup, StoredLevelAndPluginsStartTheDaemon) {
  Fixture f;
  f.store.features = "extra";
  f.store.plugins["p1"] = {"/bin/p1", {"-a"}};
  f.control->setupMonitoring(instance("AB-12345678", "metrova.example:8443"));
  std::shared_ptr<Daemon> mon = f.control->mon();
  ASSERT_NE(mon, nullptr);
  EXPECT_EQ(mon->Features(), 2);
  EXPECT_TRUE(mon->Enabled());
  EXPECT_EQ(f.client->MetrovaHostname(), "metrova.example:8443");
  // The plugin starts in the background, so the test waits for the first start and then requires
  // that there is exactly one.
  ASSERT_TRUE(eventually([&] { return f.launcher.count() > 0; }));
  ASSERT_EQ(f.launcher.count(), 1u);
  EXPECT_EQ(f.launcher.starts()[0].argv.back(), "-a");
  // Both tags go out in a single request. Percent-decoded they read px_monitoring:state=auth and
  // px_monitoring:util=v2.
  EXPECT_EQ(f.tagPosts(),
            (std::vector<std::string>{"/api/tags/multi_add resource_hrefs[]=/api/clouds/1/"
                                      "instances/ABC&tags[]=px_monitoring%3Astate%3Dauth&tags[]="
                                      "px_monitoring%3Autil%3Dv2"}));
}

// Setup looks the stored name up as it stands, without making it canonical, so ALL counts as level
// 0: the daemon exists but is disabled, and no tags are posted.
TEST(MetrovaSetup, AStoredNameOutsideTheTableIsLevelZero) {
  Fixture f;
  f.store.features = "ALL";
  f.control->setupMonitoring(instance("AB-12345678", "m"));
  EXPECT_EQ(f.control->mon()->Features(), 0);
  EXPECT_FALSE(f.control->mon()->Enabled());
  EXPECT_TRUE(f.tagPosts().empty());
}

// Goes from none to all, to util and back to none. Each step must show in both the store and the
// running daemon, and each is saved once, hence 3 saves.
TEST(MetrovaControl, EnableAndDisable) {
  LogCapture log;
  Fixture f;
  f.control->setupMonitoring(instance("AB-12345678", "m"));
  Reply r = f.control->putControl(std::nullopt, "true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f.store.features, "all");
  EXPECT_EQ(f.control->mon()->Features(), 3);
  EXPECT_TRUE(f.control->mon()->Enabled());
  EXPECT_TRUE(log.contains("Metrova monitoring_enable set to 'all'"));
  // The answer is compared as text, so even the space after the comma is part of what callers get.
  EXPECT_EQ(f.control->getControl().body,
            "{\"enable_monitoring\":\"all\", \"metrova_id\":\"AB-12345678\"}");
  EXPECT_EQ(f.control->putControl(std::nullopt, "UTIL").status, 200);
  EXPECT_EQ(f.store.features, "util");
  EXPECT_EQ(f.control->mon()->Features(), 1);
  EXPECT_EQ(f.control->putControl(std::nullopt, "false").status, 200);
  EXPECT_EQ(f.store.features, "none");
  EXPECT_FALSE(f.control->mon()->Enabled());
  std::vector<std::string> posts = f.tagPosts();
  ASSERT_EQ(posts.size(), 3u);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix:
  // the last post, caused by disabling, must remove tags and name the util tag.
  EXPECT_EQ(posts.back().rfind("/api/tags/multi_delete ", 0), 0u);
  EXPECT_NE(posts.back().find("px_monitoring%3Autil%3Dv2"), std::string::npos);
  EXPECT_EQ(f.store.saves, 3);
}

// Either parameter being wrong must leave id, level and save count as they were. The last row has
// a valid id with a bad level, which shows that both are checked before one is applied.
TEST(MetrovaControl, BadParametersChangeNothing) {
  Fixture f;
  f.control->setupMonitoring(instance("AB-12345678", "m"));
  struct Case {
    std::optional<std::string> id, enable;
    std::string answer;
  };
  const std::string idError = "metrova_id parameter not a valid monitoring id format";
  // The id rows probe the format from all sides: lower case, 7 digits, 15 digits, three letters,
  // and a trailing newline. Elsewhere 8 and 14 digits are accepted. The level name 3 is refused
  // because it is a number, not a name.
  const Case cases[] = {
      {"ab-12345678", "all", idError},
      {"AB-1234567", "all", idError},
      {"AB-123456789012345", "all", idError},
      {"ABC-12345678", std::nullopt, idError},
      {"AB-12345678\n", std::nullopt, idError},
      {std::nullopt, "everything",
       "enable_monitoring parameter is not in all|extra|false|none|true|util"},
      {"CD-12345678", "3", "enable_monitoring parameter is not in all|extra|false|none|true|util"},
  };
  for (const Case& c : cases) {
    Reply r = f.control->putControl(c.id, c.enable);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(f.store.id, "AB-12345678");
  EXPECT_EQ(f.store.features, "none");
  EXPECT_EQ(f.store.saves, 0);
}

// Setting the id it already has succeeds but neither saves nor logs. A different one is saved,
// passed to the running daemon and logged with a deprecation warning.
TEST(MetrovaControl, IdChanges) {
  LogCapture log;
  Fixture f;
  f.control->setupMonitoring(instance("AB-12345678", "m"));
  EXPECT_EQ(f.control->putControl("AB-12345678", std::nullopt).status, 200);
  EXPECT_EQ(f.store.saves, 0);
  // Has to come before the second change, because the captured log keeps growing and would then
  // contain this word.
  EXPECT_FALSE(log.contains("changed"));
  EXPECT_EQ(f.control->putControl("CD-12345678901234", std::nullopt).status, 200);
  EXPECT_EQ(f.store.saves, 1);
  EXPECT_EQ(f.control->mon()->MetrovaId(), "CD-12345678901234");
  EXPECT_TRUE(log.contains("Metrova metrova_id changed from AB-12345678 to CD-12345678901234"));
  EXPECT_TRUE(log.contains(
      "Deprecation warning: changing the Metrova ID is deprecated, it is no longer needed"));
}

// The rows run in order against one store, so a refused value must leave the name set by the rows
// before it. No daemon is needed for this resource.
TEST(MetrovaControl, Hostname) {
  LogCapture log;
  Fixture f;
  struct Case {
    std::optional<std::string> given;
    int status;
    std::string stored;
  };
  const Case cases[] = {
      {"https://metrova.example", 200, "metrova.example"},
      {"a://b://metrova2.example:8443", 200, "metrova2.example:8443"},
      {"metrova2.example:8443", 200, "metrova2.example:8443"},
      {std::nullopt, 400, "metrova2.example:8443"},
      {"bad host", 400, "metrova2.example:8443"},
      {"https://", 400, "metrova2.example:8443"},
      {"x/y", 400, "metrova2.example:8443"},
  };
  for (const Case& c : cases) {
    Reply r = f.control->putHostname(c.given);
    EXPECT_EQ(r.status, c.status) << c.given.value_or("-");
    if (r.status == 400) {
      EXPECT_EQ(r.body, "hostname parameter missing or not a valid hostname format");
    }
    EXPECT_EQ(f.store.host, c.stored);
    EXPECT_EQ(f.control->getHostname().body, c.stored);
  }
  // Of the three accepted rows the third repeats the stored name, so there are only 2 saves and 2
  // change messages.
  EXPECT_EQ(f.store.saves, 2);
  EXPECT_EQ(log.count("Metrova hostname changed from "), 2u);
  // The warning is logged by each put and each get, so 7 rows give 14 of them.
  EXPECT_EQ(log.count("Deprecation warning: the Metrova hostname API resource is no longer needed"),
            2 * std::size(cases));
}

// A result is logged when it differs from the one before. The seven uploads give 200, 200, 500,
// 200, error, error, 200; the second 200 and the second error are silent, which leaves the five
// lines expected below.
TEST(MetrovaUpload, ChangesAreLoggedNotTheSteadyState) {
  LogCapture log;
  Fixture f;
  f.client->SetMetrovaHostname("m.example");
  f.store.host = "m.example";
  std::vector<Result<net::ResponsePtr>> answers;
  int next = 0;
  // A negative number makes the client fail without a response.
  std::vector<int> statuses = {200, 200, 500, 200, -1, -1, 200};
  f.client->onMetrova([&](const PostView&) -> Result<net::ResponsePtr> {
    int s = statuses[next++];
    if (s < 0) return Error::New("dial tcp: connection refused");
    return reply(s, std::to_string(s), s == 500 ? "<html>oops</html>" : "");
  });
  for (size_t i = 0; i < statuses.size(); ++i) {
    auto [status, body] = f.control->postMetrovaCollectd("/push/acct/71/collectdv5", "text/plain",
                                                          "PUTVAL x\n");
    // A failed connection is reported to the caller as status 500 with the error text as body.
    EXPECT_EQ(status, statuses[i] < 0 ? 500 : statuses[i]);
    if (statuses[i] < 0) EXPECT_EQ(body, "dial tcp: connection refused");
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Metrova returned 200 for https://m.example/push/acct/71/collectdv5 -- ",
                "Metrova returned 500 for https://m.example/push/acct/71/collectdv5 -- "
                "<html>oops</html>",
                "Metrova returned 200 for https://m.example/push/acct/71/collectdv5 -- ",
                "Metrova error for https://m.example/push/acct/71/collectdv5: dial tcp: "
                "connection refused",
                "Metrova returned 200 for https://m.example/push/acct/71/collectdv5 -- "}));
}

// The protocol version in the forwarded path follows the end of the whole target, query included:
// collectdv4?x=1 goes to collectdv5, while collectdv5?v=collectdv4 goes to collectdv4. The content
// type is passed through unchanged.
TEST(MetrovaUpload, PassThroughPaths) {
  Fixture f;
  // Must run before the hostname is set, since it checks the answer given without one.
  EXPECT_EQ(f.control->postCollectd("/wdl/metrova/collectdv5", "text/plain", "x").body,
            "Metrova Hostname not set.");
  f.client->SetMetrovaHostname("m.example");
  struct Case {
    std::string target, uri;
  };
  const Case cases[] = {
      {"/wdl/metrova/collectdv4", "/push/acct/71/collectdv4"},
      {"/wdl/metrova/collectdv5", "/push/acct/71/collectdv5"},
      {"/wdl/metrova/collectdv4?x=1", "/push/acct/71/collectdv5"},
      {"/wdl/metrova/collectdv5?v=collectdv4", "/push/acct/71/collectdv4"},
  };
  for (const Case& c : cases) {
    Reply r = f.control->postCollectd(c.target, "application/json", "body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(f.client->metrovaPosts().back().uri, c.uri);
    EXPECT_EQ(f.client->metrovaPosts().back().bodyType, "application/json");
  }
}

// Takes plugins through their whole life: refused definitions, a new one, a repeat, a second
// plugin, changed arguments and removal. A put answers 204 when it changes something and 200 when
// the definition is already there.
TEST(MetrovaExec, PutGetDelete) {
  LogCapture log;
  Fixture f;
  f.control->setupMonitoring(instance("AB-12345678", "m"));
  ASSERT_EQ(f.control->putControl(std::nullopt, "all").status, 200);
  // Enabling monitoring has already saved once, so the later counts are taken relative to this
  // value.
  const int saves = f.store.saves;
  EXPECT_EQ(f.control->getExec().body, "{}");
  EXPECT_EQ(f.control->putExecName("p", std::nullopt, {}).body,
            "Custom Monitoring Plugin parameter 'executable' not set.");
  EXPECT_EQ(f.control->putExecName("p", "", {}).status, 400);
  EXPECT_EQ(f.control->putExecName("p", "/no/such/plugin", {}).body,
            "Provided executable path is not valid: /no/such/plugin: stat /no/such/plugin: no "
            "such file or directory");
  EXPECT_EQ(f.control->putExecName("p", "/bin/sh", {"<a>", "&"}).status, 204);
  ASSERT_TRUE(eventually([&] { return f.launcher.count() > 0; }));
  EXPECT_EQ(f.launcher.count(), 1u);
  // The same definition again: nothing changes, nothing restarts.
  EXPECT_EQ(f.control->putExecName("p", "/bin/sh", {"<a>", "&"}).status, 200);
  // Still one more than before, because the refused definitions and the repeated one are not
  // saved.
  EXPECT_EQ(f.store.saves, saves + 1);
  EXPECT_EQ(f.control->putExecName("q", "/bin/sh", {}).status, 204);
  EXPECT_EQ(f.control->getExec().body,
            "{\"p\":{\"executable\":\"/bin/sh\",\"arguments\":[\"\\u003ca\\u003e\",\"\\u0026\"]},"
            "\"q\":{\"executable\":\"/bin/sh\"}}");
  EXPECT_EQ(f.control->getExecName("q").body, "{\"q\":{\"executable\":\"/bin/sh\"}}");
  EXPECT_EQ(f.control->getExecName("r").status, 404);
  EXPECT_EQ(f.control->getExecName("r").body, "Custom Monitoring Plugin not found: r");
  // Changed arguments: replaced and restarted.
  EXPECT_EQ(f.control->putExecName("p", "/bin/sh", {"-b"}).status, 204);
  // Waits for the third start, then requires exactly three: p, q, and p again with its new
  // argument. Replacing p must not restart q.
  ASSERT_TRUE(eventually([&] { return f.launcher.count() >= 3; }));
  EXPECT_EQ(f.launcher.count(), 3u);
  EXPECT_EQ(f.control->deleteExecName("p").status, 204);
  EXPECT_EQ(f.control->deleteExecName("p").status, 404);
  EXPECT_EQ(f.control->deleteExecName("p").body, "Custom Monitoring Plugin not found.");
  EXPECT_EQ(f.store.plugins.size(), 1u);
  // Four saves since the baseline: p, q, the changed p and its removal. The repeated deletes find
  // nothing and save nothing.
  EXPECT_EQ(f.store.saves, saves + 4);
  EXPECT_TRUE(log.contains("Plugin has been removed: p"));
}

// The endpoints over the local router: parameters from the query, the exec PUT's from a form
// body before the query, HEAD on GET routes.
TEST(MetrovaRoutes, ParametersAndAnswers) {
  Fixture f;
  f.control->setupMonitoring(instance("AB-12345678", "m.example"));
  localapi::Router router;
  localapi::addMetrovaRoutes(router, *f.control);
  // Sends one request through the router and returns status and body as a pair, so both can be
  // compared at once.
  auto call = [&](std::string method, std::string target, std::string body = "",
                  std::string type = "") {
    wdl::testing::FakeRequest req(std::move(method), std::move(target), std::move(body),
                                  std::move(type));
    auto out = std::make_shared<wdl::testing::RecordedResponse>();
    router.serve(req.request, *out);
    return std::make_pair(out->status, out->body);
  };
  // When a parameter is repeated the first value counts, so the level stored is extra and not all.
  EXPECT_EQ(call("PUT", "/wdl/metrova/control?enable_monitoring=extra&enable_monitoring=all"),
            std::make_pair(200, std::string()));
  EXPECT_EQ(f.store.features, "extra");
  EXPECT_EQ(call("GET", "/wdl/metrova/control").second,
            "{\"enable_monitoring\":\"extra\", \"metrova_id\":\"AB-12345678\"}");
  EXPECT_EQ(call("GET", "/wdl/metrova/hostname"), std::make_pair(200, std::string("m.example")));
  EXPECT_EQ(call("HEAD", "/wdl/metrova/hostname").first, 200);
  // Arguments from both places are joined, form first, which gives b1 and then q1. The executable
  // is percent-decoded from the form to /bin/sh.
  EXPECT_EQ(call("PUT", "/wdl/metrova/exec/p?arguments[]=q1", "executable=%2Fbin%2Fsh&arguments[]=b1",
                 "application/x-www-form-urlencoded")
                .first,
            204);
  EXPECT_EQ(f.store.plugins["p"], (MetrovaPlugin{"/bin/sh", {"b1", "q1"}}));
  EXPECT_EQ(call("GET", "/wdl/metrova/exec/p").second,
            "{\"p\":{\"executable\":\"/bin/sh\",\"arguments\":[\"b1\",\"q1\"]}}");
  EXPECT_EQ(call("POST", "/wdl/metrova/collectdv4", "PUTVAL x", "text/plain").first, 200);
  EXPECT_EQ(f.client->metrovaPosts().back().uri, "/push/acct/71/collectdv4");
  EXPECT_EQ(f.client->metrovaPosts().back().body, "PUTVAL x");
  EXPECT_EQ(call("DELETE", "/wdl/metrova/exec/p").first, 204);
  // The second delete finds nothing, which shows that the first one really removed the plugin.
  EXPECT_EQ(call("DELETE", "/wdl/metrova/exec/p"),
            std::make_pair(404, std::string("Custom Monitoring Plugin not found.")));
}

}  // namespace
}  // namespace wdl::monitoring
