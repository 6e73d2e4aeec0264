// A PlatformCalls wired to a fake client and a fake metadata service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lifecycle/platform_calls.h"
#include "lifecycle/self.h"
#include "support/fake_client.h"
#include "support/log_capture.h"

namespace wdl::lifecycle {

// Ends in cloud 6, so tests that want a matching cloud link pass "6" to instanceOn.
inline constexpr char kHref[] = "/api/clouds/6/instances/ABC";
inline constexpr char kVersion[] = "Wendrel 10.0.0 - 2026-12-21 09:08:41 - 0123abcd";
inline constexpr char kForm[] = "application/x-www-form-urlencoded";

// An instance resource with a self link and, when cloud is non-empty, a cloud link ending in it.
inline pxclient::Instance instanceOn(const std::string& cloud, const std::string& href = kHref) {
  Json links = Json::array({{{"rel", "self"}, {"href", href}}});
  // An empty cloud leaves the link out, which is how tests get an instance with no metadata to
  // fetch.
  if (!cloud.empty()) links.push_back({{"rel", "cloud"}, {"href", "/api/clouds/" + cloud}});
  return pxclient::Instance(Json{{"links", links},
                                 {"state", "booting"},
                                 {"cloud_specific_attributes", {{"halvorn_url", "https://k"}}}});
}

inline Result<net::ResponsePtr> answer(int code, std::string status, std::string body = "") {
  return wdl::testing::reply(code, std::move(status), std::move(body));
}

// Base fixture for tests of the platform calls. A test scripts the client and metadata answers,
// runs the code under test through calls, and reads back the posts, metadataUrls or log.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    self.setAgentId("client-42", "s3cret");
    PlatformCallsDeps deps;
    deps.client = client;
    deps.self = &self;
    deps.versionText = kVersion;
    deps.metadataAddress = "http://meta.test";
    // Records the URL before answering, so failed fetches are listed too. metadataReply is read at
    // each call, which lets a test set it after construction; while unset, the answer is a 200
    // with i-0abc.
    deps.metadataGet = [this](const std::string& url) -> Result<net::ResponsePtr> {
      metadataUrls.push_back(url);
      return metadataReply ? metadataReply() : answer(200, "200 OK", "i-0abc");
    };
    calls = std::make_unique<PlatformCalls>(std::move(deps));
  }

  // Every post is answered by `handler`.
  void answerPosts(wdl::testing::FakeClient::PostHandler handler) {
    client->onPost(std::move(handler));
  }
  void answerPostsWith(int code, std::string status, std::string body = "") {
    // Captures copies, since the handler runs after this function has returned.
    client->onPost([=](const wdl::testing::PostView&) { return answer(code, status, body); });
  }
  void findAs(pxclient::Instance instance) {
    // Hands out the same instance at each look-up until another handler is set.
    client->onSelf([instance]() -> Result<pxclient::Instance> { return instance; });
  }

  // Must use the same two values as setAgentId in the constructor.
  const std::string agentId = agentIdentity("client-42", "s3cret");
  wdl::testing::LogCapture log;
  std::shared_ptr<wdl::testing::FakeClient> client = std::make_shared<wdl::testing::FakeClient>();
  // calls keeps a pointer to this object, so it is declared first and destroyed later.
  Self self;
  std::vector<std::string> metadataUrls;
  std::function<Result<net::ResponsePtr>()> metadataReply;
  std::unique_ptr<PlatformCalls> calls;
};

}  // namespace wdl::lifecycle
