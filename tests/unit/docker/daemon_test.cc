/*
 * Runs the Docker Daemon against a scripted engine and an in-memory tag store, and checks the
 * px_docker tags it keeps there. Images and containers reach the tags in two ways: resync()
 * rebuilds the whole set from the engine's lists, and react() applies one event. The first tests
 * call these directly; the later ones start the control loop, which works in the background, so
 * they wait with eventually() before they compare. The level given to SetFeatures decides whether
 * the loop touches the tags: at 0 it only follows the event stream.
 */
#include "docker/daemon.h"

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace wdl::docker {
namespace {

using testing::FakeEngine;
using testing::MemoryTags;
using Strings = std::vector<std::string>;

using wdl::testing::eventually;

// Keeps the engine and the tags in shared pointers, so a test can change what the engine answers
// or make the tag store fail while the daemon is using the same objects.
struct Tracker {
  Tracker(Strings initialTags = {}) : tags(std::make_shared<MemoryTags>(std::move(initialTags))) {
    engine = std::make_shared<FakeEngine>();
  }
  // May be called again on the same tracker: the new daemon gets the same engine and tags and
  // replaces the old one. Returns null when the engine cannot be reached. The connector captures
  // this, so the tracker has to stay in place as long as the connector can be called.
  std::shared_ptr<Daemon> create() {
    daemon = Daemon::NewDaemon("unix:///run/test.sock", tags, systemClock(),
                               [this](const std::string&) -> Result<std::shared_ptr<EngineClient>> {
                                 return std::shared_ptr<EngineClient>(engine);
                               });
    return daemon;
  }
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<MemoryTags> tags;
  std::shared_ptr<Daemon> daemon;
};

// Gives the tag value ["/web","ff",512,50] for the name /web: the sha256: prefix is cut from the
// image id, 536870912 / 1048576 is 512, and 50000 / 1000 is 50.
ContainerDetails container(const std::string& id, const std::string& name) {
  return ContainerDetails{id, name, "sha256:ff", 536870912, 0, 50000};
}

TEST(DockerDaemon, NewDaemonMessages) {
  ::wdl::testing::LogCapture log;
  Tracker t;
  ASSERT_TRUE(t.create());
  EXPECT_TRUE(log.contains("docker: connected to ENGINE at unix:///run/test.sock"));
  EXPECT_EQ(t.daemon->Features(), 0);
  EXPECT_FALSE(t.daemon->Enabled());

  // Creating the client still succeeds here. It is the request for the host info that fails, and
  // NewDaemon then gives up and returns null.
  t.engine->infoError = Error::New("dial unix /run/test.sock: connect: no such file");
  EXPECT_FALSE(t.create());
  EXPECT_TRUE(log.contains(
      "docker: cannot communicate with server: dial unix /run/test.sock: connect: no such file"));

  // No connector is passed, so the daemon's own client creation sees the endpoint and rejects its
  // scheme.
  EXPECT_FALSE(Daemon::NewDaemon("bogus://x", t.tags));
  EXPECT_TRUE(log.contains("docker: failed to create client: invalid endpoint: bogus://x"));
}

TEST(DockerDaemon, ResyncBuildsTheWholeNamespace) {
  ::wdl::testing::LogCapture log;
  // One stale tag of the daemon's own prefix, one tag with another prefix and one with none. A
  // resync may remove only the first.
  Tracker t({"px_docker:c-gone=[\"/old\",\"ff\",0,0]", "px_monitoring:x=1", "other"});
  t.engine->images = {{"sha256:ff", {"nginx:1.9", "nginx:latest"}},
                      {"sha256:aa", {"<none>:<none>"}},
                      {"sha256:bb", {}},
                      {"sha256:cc", {"a<b>:&"}}};
  t.engine->containers = {{"c1", container("c1", "/web")}, {"c2", container("c2", "/db")}};
  // c2 is listed but cannot be inspected. It is left out and logged, and the rest of the resync
  // goes on.
  t.engine->failInspect = {"c2"};
  ASSERT_TRUE(t.create());
  t.daemon->resync();
  EXPECT_EQ(t.tags->sorted(), (Strings{
                                  "other",
                                  "px_docker:c-c1=[\"/web\",\"ff\",512,50]",
                                  "px_docker:host=[\"ENGINE\",7982,4]",
                                  "px_docker:i-cc=[\"a\\u003cb\\u003e:\\u0026\"]",
                                  "px_docker:i-ff=[\"nginx:1.9\",\"nginx:latest\"]",
                                  "px_monitoring:x=1",
                              }));
  // The counts are those of the tags built, 2 of 4 images and 1 of 2 containers, not those of the
  // lists received.
  EXPECT_TRUE(log.contains("docker: resynced 2 images"));
  EXPECT_TRUE(log.contains("docker: resynced 1 containers"));
  EXPECT_TRUE(log.contains(
      "docker: cannot resync container image ID; InspectContainer failed: No such container: c2"));
}

TEST(DockerDaemon, ResyncFailures) {
  ::wdl::testing::LogCapture log;
  Tracker t({"px_docker:c-old=x"});
  t.engine->containers = {{"c1", container("c1", "/web")}};
  // The daemon has to exist before infoError is set, as NewDaemon would fail on it.
  ASSERT_TRUE(t.create());

  // Host info and images failing: the containers still make the set.
  t.engine->infoError = Error::New("info down");
  t.engine->listImagesError = Error::New("images down");
  t.daemon->resync();
  EXPECT_EQ(t.tags->sorted(), Strings{"px_docker:c-c1=[\"/web\",\"ff\",512,50]"});
  EXPECT_TRUE(log.contains("docker: cannot get host info: info down"));
  EXPECT_TRUE(log.contains("docker: cannot resync images: images down"));

  // A failed container listing leaves every tag alone, even with images listed.
  t.engine->infoError = Error();
  t.engine->listImagesError = Error();
  t.engine->images = {{"sha256:ff", {"nginx:1"}}};
  t.engine->listContainersError = Error::New("containers down");
  // Comparing the tags alone could not tell a skipped replacement from one that wrote the same
  // set, so the number of replace calls is compared as well.
  int replaces = t.tags->replaces();
  t.daemon->resync();
  EXPECT_EQ(t.tags->replaces(), replaces);
  EXPECT_EQ(t.tags->sorted(), Strings{"px_docker:c-c1=[\"/web\",\"ff\",512,50]"});
  EXPECT_TRUE(log.contains("docker: cannot resync containers: containers down"));

  t.engine->listContainersError = Error();
  // From here on the engine answers again and the tag store fails; the error is logged and does
  // not leave resync().
  t.tags->setFailure(Error::New("platform down"));
  t.daemon->resync();
  EXPECT_TRUE(log.contains("docker: tagReplace failed during resync: platform down"));
}

TEST(DockerDaemon, ReactToContainers) {
  ::wdl::testing::LogCapture log;
  Tracker t;
  ASSERT_TRUE(t.create());
  // The plain react(...) lines and the "ignored" lines are written in debug mode only, as the
  // pause event further down shows.
  t.daemon->SetDebug(true);
  t.engine->containers = {{"sha256:c1", container("sha256:c1", "/web")}};
  // The sha256: prefix is dropped from the container id as well, so the tag is c-c1 while the log
  // keeps the full id.
  t.daemon->react({"start", "sha256:c1", {}});
  EXPECT_EQ(t.tags->sorted(), Strings{"px_docker:c-c1=[\"/web\",\"ff\",512,50]"});
  EXPECT_TRUE(log.contains("docker: react(start,sha256:c1)"));
  // The engine still lists the container, so it is the event alone that takes the tag away.
  t.daemon->react({"die", "sha256:c1", {}});
  EXPECT_TRUE(t.tags->sorted().empty());

  t.daemon->react({"start", "missing", {}});
  EXPECT_TRUE(t.tags->sorted().empty());
  EXPECT_TRUE(log.contains(
      "docker: react(start,missing) - InspectContainer failed: &errors.errorString{s:\"No such "
      "container: missing\"}"));

  t.daemon->react({"exec_create: sh", "x", {}});
  EXPECT_TRUE(log.contains("docker: react(exec_create: sh,x) ignored \n"));
  t.daemon->react({"", "", {}});
  EXPECT_TRUE(log.contains("docker: react(,) ignored "));
  EXPECT_TRUE(t.tags->sorted().empty());

  t.daemon->SetDebug(false);
  t.daemon->react({"pause", "y", {}});
  EXPECT_FALSE(log.contains("react(pause,y)"));

  t.tags->setFailure(Error::New("down"));
  // c9 never had a tag, yet the removal is attempted and its failure logged. Debug is off by now,
  // so failures do not depend on it.
  t.daemon->react({"die", "c9", {}});
  EXPECT_TRUE(log.contains("docker: tagUnset failed during react(die,c9): down"));
  t.daemon->react({"start", "sha256:c1", {}});
  EXPECT_TRUE(log.contains("docker: tagSet failed during react(start,sha256:c1): down"));
}

// For tag, pull, untag and import the daemon looks the image up in the engine's current list and
// writes its names anew. A tag event's name is put in front if the list lacks it: web:3 with a
// listed web:1 gives ["web:3","web:1"]. It counts only with a colon that has text before it. An
// image whose last name is gone keeps a tag with [], whereas a resync makes no tag for it.
TEST(DockerDaemon, ReactToImages) {
  struct Case {
    const char* name;
    Event event;
    std::vector<ImageSummary> images;  // the engine's list after the event
    Strings before;
    Strings after;
  } cases[] = {
      {"tag with a name",
       {"tag", "sha256:ff", {{"name", "web:2"}}},
       {{"sha256:ff", {"web:1", "web:2"}}},
       {"px_docker:i-ff=[\"web:1\"]"},
       {"px_docker:i-ff=[\"web:1\",\"web:2\"]"}},
      {"tag name not yet listed goes first",
       {"tag", "sha256:ff", {{"name", "web:3"}}},
       {{"sha256:ff", {"web:1"}}},
       {},
       {"px_docker:i-ff=[\"web:3\",\"web:1\"]"}},
      {"tag name without a colon is no name",
       {"tag", "sha256:ff", {{"name", "web"}}},
       {{"sha256:ff", {"web:1"}}},
       {},
       {"px_docker:i-ff=[\"web:1\"]"}},
      {"tag name beginning with a colon is no name",
       {"tag", "sha256:ff", {{"name", ":x"}}},
       {},
       {"px_docker:i-ff=[\"web:1\"]"},
       {}},
      {"pull finds the image by name",
       {"pull", "web:1", {}},
       {{"sha256:aa", {"db:1"}}, {"sha256:ff", {"web:1"}}},
       {},
       {"px_docker:i-ff=[\"web:1\"]"}},
      {"untag leaves the other names",
       {"untag", "sha256:ff", {{"name", "sha256:ff"}}},
       {{"sha256:ff", {"web:1"}}},
       {"px_docker:i-ff=[\"web:1\",\"web:2\"]"},
       {"px_docker:i-ff=[\"web:1\"]"}},
      {"untag of the last name gives []",
       {"untag", "sha256:ff", {}},
       {{"sha256:ff", {"<none>:<none>"}}},
       {"px_docker:i-ff=[\"web:1\"]"},
       {"px_docker:i-ff=[]"}},
      {"delete removes the tag",
       {"delete", "sha256:ff", {}},
       {{"sha256:aa", {"db:1"}}},
       {"px_docker:i-ff=[\"web:1\"]", "px_docker:i-aa=[\"db:1\"]"},
       {"px_docker:i-aa=[\"db:1\"]"}},
      {"import",
       {"import", "sha256:ff", {}},
       {{"sha256:ff", {"tiny:1"}}},
       {},
       {"px_docker:i-ff=[\"tiny:1\"]"}},
      {"pull of an unlisted name builds nothing", {"pull", "web:9", {}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Tracker t(c.before);
    ASSERT_TRUE(t.create());
    // Set after create() and before the event, so the lookup sees the state after the change.
    // Until then the tags are just those of c.before, since creating a daemon does not resync.
    t.engine->images = c.images;
    t.daemon->react(c.event);
    Strings want = c.after;
    // The store returns its tags sorted, so the expected ones, written in reading order in the
    // table, are sorted too.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(t.tags->sorted(), want) << c.name;
  }

  ::wdl::testing::LogCapture log;
  Tracker t;
  ASSERT_TRUE(t.create());
  t.engine->listImagesError = Error::New("down");
  t.daemon->react({"tag", "sha256:ff", {}});
  EXPECT_TRUE(log.contains(
      "docker: react(tag,sha256:ff) - ListImages failed: &errors.errorString{s:\"down\"}"));
}

TEST(DockerDaemon, ControlLoopFollowsTheLevel) {
  ::wdl::testing::LogCapture log;
  Tracker t({"px_docker:i-foreign=[]", "keep"});
  t.engine->containers = {{"c1", container("c1", "/web")}};
  ASSERT_TRUE(t.create());
  t.daemon->Start();
  t.daemon->Start();  // once only
  // Start() returns before the loop is necessarily running, so this has to be waited for.
  ASSERT_TRUE(eventually([&] { return t.daemon->Running(); }));
  EXPECT_TRUE(log.contains("docker: control loop started, features=0"));
  EXPECT_EQ(t.tags->sorted().size(), 2u);  // level 0: nothing touched

  t.daemon->SetFeatures(LevelTags);
  // Going from 0 to 1 triggers a resync. The set goes from two tags to three: i-foreign is
  // dropped, keep stays, and the container and host tags are added.
  ASSERT_TRUE(eventually([&] { return t.tags->sorted().size() == 3; }));
  EXPECT_EQ(t.tags->sorted(), (Strings{"keep", "px_docker:c-c1=[\"/web\",\"ff\",512,50]",
                                       "px_docker:host=[\"ENGINE\",7982,4]"}));
  EXPECT_TRUE(eventually([&] { return log.contains("docker: features change: 1"); }));

  // 1 -> 2 does not resync.
  int replaces = t.tags->replaces();
  t.daemon->SetFeatures(LevelAll);
  // Waiting for the log line makes sure the loop has handled the change before the replace count
  // is compared.
  ASSERT_TRUE(eventually([&] { return log.contains("docker: features change: 2"); }));
  EXPECT_EQ(t.tags->replaces(), replaces);

  // Down to 0: every px_docker tag goes, also those made by others.
  ASSERT_TRUE(t.tags->Set({"px_docker:x=made elsewhere"}).ok());
  t.daemon->SetFeatures(LevelNone);
  ASSERT_TRUE(eventually([&] { return t.tags->sorted() == Strings{"keep"}; }));

  t.daemon->Stop();
  // Checked without waiting: Stop() has to return only after the loop has ended.
  EXPECT_FALSE(t.daemon->Running());
  EXPECT_TRUE(log.contains("docker: control loop stopped"));
}

TEST(DockerDaemon, EventsAreAppliedWhileTheLevelIsAboveZero) {
  Tracker t;
  t.engine->containers = {{"c1", container("c1", "/web")}};
  // A script entry describes one subscription: whether it is accepted, the events it delivers, and
  // whether the stream then breaks.
  t.engine->script.push_back({true, {{"start", "c1", {}}}, false});
  ASSERT_TRUE(t.create());
  t.daemon->Start();  // level 0: the event is read but not applied
  // The loop subscribes at level 0 too, so a subscription alone must not lead to tags.
  ASSERT_TRUE(eventually([&] { return t.engine->subscriptionCount() == 1; }));
  t.daemon->Stop();
  EXPECT_TRUE(t.tags->sorted().empty());

  Tracker u;
  u.engine->containers = {{"c1", container("c1", "/web")}};
  u.engine->script.push_back({true, {{"die", "c0", {}}, {"start", "c1", {}}}, false});
  ASSERT_TRUE(u.create());
  // Set before Start(), so the loop finds level 1 when it begins and builds the set with the host
  // tag, which a container event alone would not give.
  u.daemon->SetFeatures(LevelTags);
  u.daemon->Start();
  ASSERT_TRUE(eventually([&] {
    return u.tags->sorted() == Strings{"px_docker:c-c1=[\"/web\",\"ff\",512,50]",
                                       "px_docker:host=[\"ENGINE\",7982,4]"};
  }));
}

TEST(DockerDaemon, ResubscribesAndResyncsWhenTheStreamBreaks) {
  ::wdl::testing::LogCapture log;
  Tracker t;
  // The first stream breaks at once; the engine then has a container the stream never told of.
  t.engine->script.push_back({true, {}, true});
  t.engine->script.push_back({true, {}, false});
  ASSERT_TRUE(t.create());
  t.daemon->SetFeatures(LevelTags);
  {
    // The lock guards the fake's fields, which the daemon's thread reads once it is started.
    std::lock_guard<std::mutex> lock(t.engine->lock());
    t.engine->containers = {{"c1", container("c1", "/web")}};
  }
  t.daemon->Start();
  // The second subscription follows the 1s wait, which runs on the system clock here, so the test
  // takes about that long.
  ASSERT_TRUE(eventually([&] { return t.engine->subscriptionCount() == 2; }));
  ASSERT_TRUE(eventually([&] {
    Strings tags = t.tags->sorted();
    return std::find(tags.begin(), tags.end(), "px_docker:c-c1=[\"/web\",\"ff\",512,50]") !=
           tags.end();
  }));
  EXPECT_TRUE(log.contains("docker: event stream ended: unexpected EOF; resubscribing in 1s"));
}

TEST(DockerDaemon, ResubscribeBackOffDoubles) {
  ::wdl::testing::LogCapture log;
  // Lets the waits, over three minutes in all, pass without real time.
  FakeClock clock;
  auto engine = std::make_shared<FakeEngine>();
  // Nine refused subscriptions give the waits 1, 2, 4, 8, 16, 32, 60, 60 and 60 seconds. The tenth
  // attempt comes after the last of them, so at a count of 10 the messages have been logged.
  for (int i = 0; i < 9; ++i) engine->script.push_back({false, {}, true});
  auto tags = std::make_shared<MemoryTags>();
  auto daemon = Daemon::NewDaemon("unix:///x", tags, clock,
                                  [&](const std::string&) -> Result<std::shared_ptr<EngineClient>> {
                                    return std::shared_ptr<EngineClient>(engine);
                                  });
  ASSERT_TRUE(daemon);
  daemon->Start();
  ASSERT_TRUE(eventually([&] { return engine->subscriptionCount() >= 10; }));
  daemon->Stop();
  for (const char* d : {"1s", "2s", "4s", "8s", "16s", "32s", "60s"}) {
    EXPECT_TRUE(log.contains(std::string("docker: event stream ended: connection refused; "
                                         "resubscribing in ") + d))
        << d;
  }
  // Doubling 32 would give 64; the wait is capped at 60.
  EXPECT_FALSE(log.contains("resubscribing in 64s"));
}

}  // namespace
}  // namespace wdl::docker
