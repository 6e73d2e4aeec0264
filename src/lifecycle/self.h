// The agent's identity and what it knows about its own instance: the agent id, the instance
// resource (`self`, guarded by selfMu) and the cloud's identifier of this virtual machine. One
// object, owned by start-up and handed to the lifecycle, keep-alive, statistics and local API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"
#include "pxclient/instance.h"

namespace wdl::lifecycle {

// "px-instance-" + SHA-1 hex of (client id "*" client secret) + "-" + client id. The API client
// keeps a different identity (digest of the secret alone) for router replies; the two must not be
// mixed up.
std::string agentIdentity(std::string_view clientId, std::string_view clientSecret);

class Self {
 public:
  // REQUIRES: called once during start-up, before any other task reads agentId().
  void setAgentId(std::string_view clientId, std::string_view clientSecret);
  const std::string& agentId() const { return agentId_; }

  // The instance's href, or empty while the instance has not been found.
  std::string SelfHref() const;
  // The instance's cloud-specific attributes (an object), or nothing while it has not been found.
  std::optional<Json> findCloudSpecificAttr() const;
  // A copy of the instance resource, or nothing while it has not been found.
  std::optional<pxclient::Instance> instance() const EXCLUDES(selfMu_);
  void setInstance(pxclient::Instance instance) EXCLUDES(selfMu_);

  std::string cloudResourceUid() const EXCLUDES(selfMu_);
  void setCloudResourceUid(std::string uid) EXCLUDES(selfMu_);

 private:
  std::string agentId_;  // written once before other tasks start, read-only afterwards

  mutable Mutex selfMu_;
  std::optional<pxclient::Instance> self_ GUARDED_BY(selfMu_);
  std::string cloudResourceUid_ GUARDED_BY(selfMu_);
};

}  // namespace wdl::lifecycle
