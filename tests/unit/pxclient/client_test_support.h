// A platform stand-in for the API client's tests: a TLS peer the client trusts, virtual time, and
// the client's log, console and recording captured in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "net/http_client.h"
#include "pxclient/client_impl.h"
#include "support/memory_writer.h"
#include "unit/net/test_http_server.h"

namespace wdl::pxclient {

using wdl::testing::MemoryWriter;

// The content type matters: the token request refuses a reply that is not application/json.
inline testing::TestReply jsonReply(const Json& body, int status = 200,
                                    const std::string& reason = "OK") {
  return testing::textReply(status, reason, body.dump(), "application/json");
}

// A token reply naming the API and router hosts.
inline testing::TestReply tokenReply(const std::string& apiHost, const std::string& routerHost,
                                     int64_t expiresIn = 7200, const std::string& token = "tok-1") {
  // The schemes and the /router path are added here, so callers pass a bare host, with or without
  // a port.
  return jsonReply({{"mode", "production"},
                    {"shard_id", 3},
                    {"token_type", "bearer"},
                    {"api_url", "https://" + apiHost},
                    {"router_url", "wss://" + routerHost + "/router"},
                    {"access_token", token},
                    {"expires_in", expiresIn}});
}

// The clients made here hold raw pointers to clock_ and log_, so they must not outlive the
// fixture.
class ClientTest : public ::testing::Test {
 protected:
  // Until a test sets its own handler, each request gets a default reply. logOut_ and clock_ are
  // initialized before the body runs, so the log can use them at once.
  ClientTest() : server_([](const testing::TestRequest&) { return testing::TestReply{}; }, true) {
    log_.setOutput(logOut_);
    log_.setClock(&clock_);
  }

  std::shared_ptr<ClientImpl> makeClient(
      const std::string& account = "1234",
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    net::HttpClientOptions opts;
    // The client trusts only the test peer's certificate, and a proxy set in the environment
    // cannot divert its requests.
    opts.caFile = server_.caFile();
    opts.timeout = timeout;
    opts.proxyFromEnvironment = false;
    ClientDeps deps;
    deps.clock = &clock_;
    deps.http = std::make_shared<net::HttpClient>(opts);
    deps.log = &log_;
    deps.console = console_;
    return std::make_shared<ClientImpl>(server_.hostPort(), account, "7.1.0", std::move(deps));
  }

  std::string logText() const { return logOut_->text(); }

  // A fixed start makes printed times predictable; time moves only when a test advances it or code
  // sleeps on it.
  FakeClock clock_{Clock::TimePoint(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<MemoryWriter> logOut_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> console_ = std::make_shared<MemoryWriter>();
  Logger log_;
  testing::TestHttpServer server_;
};

}  // namespace wdl::pxclient
