// The lifecycle's own platform calls: finding the instance, the cloud's machine identifier, the
// declaration to the router, the boot and decommission runlists, script scheduling and state
// records. Every failure is created through Errorf, so it is logged where it arises; the callers
// decide about retrying. Thread-safe: the calls share nothing but the Self object, which locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "exec/executable_bundle.h"
#include "lifecycle/cloud_metadata.h"
#include "lifecycle/self.h"
#include "net/http.h"
#include "pxclient/client.h"

namespace wdl::lifecycle {

struct PlatformCallsDeps {
  std::shared_ptr<pxclient::Client> client;  // the process-wide API client; not null
  Self* self = nullptr;                      // not null; outlives the calls
  std::string versionText;                   // sent escaped with every declaration
  // The cloud's instance-metadata service, asked only on clouds 1-99: its base address
  // (metadataAddressSetting()) and the GET that reaches it (metadataHttpGet()).
  std::string metadataAddress;
  HttpGet metadataGet;
};

class PlatformCalls {
 public:
  explicit PlatformCalls(PlatformCallsDeps deps);

  // Looks the instance up and stores it in Self; on failure Self keeps what it had.
  Error findSelf();
  // Declares the agent to the router; success is status 204.
  Error declare();
  // For clouds 1-99: asks the metadata service for this machine's identifier and stores it.
  // Logs nothing; a failure only leaves the identifier empty.
  Error populateCloudResourceUid();
  // which: "boot" or "decommission".
  Result<exec::ExecutableBundle> fetchSpecialBundle(const std::string& which);
  // Asks the scheduler to schedule the script named in a router push (an object) for this agent.
  Error fetchExecutableBundle(const Json& data);
  // kind may be empty.
  Error reportState(const std::string& state, const std::string& kind);

  Self& self() { return *deps_.self; }
  pxclient::Client& client() { return *deps_.client; }
  const std::shared_ptr<pxclient::Client>& sharedClient() const { return deps_.client; }

 private:
  PlatformCallsDeps deps_;
};

}  // namespace wdl::lifecycle
