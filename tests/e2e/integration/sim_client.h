// The agent's own API client, in-process, authenticated against a simulator playing the demo
// scenario: real TLS trusting the simulator's CA, no proxy, the system clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "net/http_client.h"
#include "pxclient/client.h"
#include "sim_harness.h"
#include "support/log_capture.h"

namespace wdl::e2e {

inline constexpr char kDemoClientId[] = "demo-instance-client";
inline constexpr char kDemoClientSecret[] = "demo-secret-change-me";
inline constexpr char kDemoAccount[] = "60073";
inline constexpr char kDemoSelfHref[] = "/api/clouds/6/instances/DEMO0001";

// Null (and a test failure) when no token arrives in time. `dispatch` (when given) handles the
// router's messages and must outlive the client.
inline std::shared_ptr<pxclient::Client> authenticatedClient(
    SimHarness& sim, const pxclient::WSDispatch* dispatch = nullptr) {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(180);
  options.caFile = sim.caPath();
  options.proxyFromEnvironment = false;  // loopback only, whatever the environment says
  pxclient::ClientDeps deps;
  deps.http = std::make_shared<net::HttpClient>(options);
  deps.dispatch = dispatch;
  auto client = pxclient::NewClient(sim.apiHost(), kDemoAccount, "10.0.0", std::move(deps));
  client->StartAuth(kDemoClientId, kDemoClientSecret);
  if (!eventually([&] { return client->AuthOK(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "no token from the simulator";
    return nullptr;
  }
  return client;
}

using testing::LogCapture;

}  // namespace wdl::e2e
