#include "localapi/docker_routes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fake_response.h"
#include "support/log_capture.h"

namespace wdl::localapi {
namespace {

// The endpoint over an in-memory state.
struct DockerRig {
  // The callbacks capture this, so the rig must stay where it was built for as long as its router
  // is used. The mutex member makes the struct neither copyable nor movable, which keeps that
  // pointer valid.
  DockerRig() {
    DockerControl c;
    // Level and host are read under one lock, so a reader can't get the level of one save with the
    // host of another.
    c.stored = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return std::make_pair(level, host);
    };
    c.store = [this](int l, const std::string& h) {
      std::lock_guard<std::mutex> lock(mu);
      level = l;
      host = h;
      ++saves;
    };
    c.setupDockerd = [this] { ++setups; };
    // With engineError left at its default the check succeeds; the endpoint is recorded in either
    // case.
    c.checkEngine = [this](const std::string& endpoint) {
      checked.push_back(endpoint);
      return engineError;
    };
    c.restart = [this](const std::string& reason) { restarts.push_back(reason); };
    addDockerRoutes(router, std::move(c));
  }

  testing::RecordedResponse call(const std::string& method, const std::string& target) {
    testing::FakeRequest req(method, target);
    testing::RecordedResponse res;
    router.serve(req.request, res);
    return res;
  }

  Router router;
  std::mutex mu;
  int level = 0;
  std::string host;
  int saves = 0;
  int setups = 0;
  std::vector<std::string> checked;
  Error engineError;
  std::vector<std::string> restarts;
};

TEST(DockerControl, GetAndPut) {
  ::wdl::testing::LogCapture log;
  DockerRig rig;
  testing::RecordedResponse got = rig.call("GET", "/wdl/docker/control");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"enable_docker\":\"none\",\"docker_host\":\"\"}");

  // Any case is accepted and stored as the level of the lower-case name.
  got = rig.call("PUT", "/wdl/docker/control?enable_docker=ALL");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(rig.level, 2);
  EXPECT_EQ(rig.host, "unix:///var/run/docker.sock");
  EXPECT_EQ(rig.setups, 1);
  EXPECT_EQ(rig.checked, std::vector<std::string>{"unix:///var/run/docker.sock"});
  EXPECT_TRUE(log.contains("Docker: enable_docker set to 'ALL'"));
  got = rig.call("GET", "/wdl/docker/control");
  EXPECT_EQ(got.body,
            "{\"enable_docker\":\"all\",\"docker_host\":\"unix:///var/run/docker.sock\"}");

  got = rig.call("PUT",
                 "/wdl/docker/control?enable_docker=tags&docker_host=tcp%3A%2F%2F10.0.0.1%3A2375");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(rig.level, 1);
  EXPECT_EQ(rig.host, "tcp://10.0.0.1:2375");
  EXPECT_EQ(rig.checked.size(), 1u);  // no socket check for TCP

  // Neither parameter: only the socket check, at the default endpoint.
  got = rig.call("PUT", "/wdl/docker/control");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(rig.setups, 2);
  EXPECT_EQ(rig.checked.size(), 2u);
}

TEST(DockerControl, Refusals) {
  DockerRig rig;
  rig.level = 1;
  rig.host = "unix:///run/d.sock";
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/wdl/docker/control?enable_docker=some", "enable_docker parameter is not in all|none|tags"},
      {"/wdl/docker/control?enable_docker=all%20",
       "enable_docker parameter is not in all|none|tags"},
      {"/wdl/docker/control?enable_docker=all&docker_host=%3A%2F%2Fbad",
       "docker_host parameter must be a well-formed URL (or absent)"},
  };
  for (const Case& c : cases) {
    testing::RecordedResponse got = rig.call("PUT", c.target);
    EXPECT_EQ(got.status, 400) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
  EXPECT_EQ(rig.level, 1);
  EXPECT_EQ(rig.host, "unix:///run/d.sock");
  EXPECT_EQ(rig.saves, 0);
  EXPECT_EQ(rig.setups, 0);
}

TEST(DockerControl, SocketThatRefusesAccessRestarts) {
  ::wdl::testing::LogCapture log;
  DockerRig rig;
  // The two errors in this test differ only in their text: the one with "permission denied" leads
  // to a restart, the other is just logged.
  rig.engineError = Error::New(
      "Get \"http://unix.sock/v1.15/info\": Failed to connect to unix.sock port 80 after 0 ms: "
      "Couldn't connect to server: permission denied");
  testing::RecordedResponse got = rig.call("PUT", "/wdl/docker/control?enable_docker=tags");
  // The new level was accepted, so the status stays 200 and the body alone tells of the restart.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "attempting restart of wendrel");
  EXPECT_EQ(rig.restarts, std::vector<std::string>{"Unable to access Docker socket"});
  EXPECT_TRUE(log.contains("Couldn't connect to server: permission denied\n"));

  rig.engineError = Error::New("no such file or directory");
  got = rig.call("PUT", "/wdl/docker/control");
  EXPECT_EQ(got.body, "");
  // Still the one restart from the first request.
  EXPECT_EQ(rig.restarts.size(), 1u);
  EXPECT_TRUE(log.contains("no such file or directory"));
}

}  // namespace
}  // namespace wdl::localapi
