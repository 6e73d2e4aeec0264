// The one way PUTVAL text reaches Metrova, for the daemon's cycles and for text that local tools
// post. It logs the first result, each change of status and the first of a run of transport
// errors, so a steady state or a steady failure does not add a line per cycle.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "pxclient/client.h"

namespace wdl::monitoring {

class MetrovaUploader {
 public:
  // `hostForLog` gives the Metrova host named in the log lines; `debug` whether requests and
  // responses are logged in full.
  MetrovaUploader(std::shared_ptr<pxclient::Client> client, std::function<std::string()> hostForLog,
                  std::function<bool()> debug);

  // Posts `body` to the Metrova host + uri. Returns the status and up to 1 MiB of the response
  // body; a transport error gives 500 and the error text. Thread-safe.
  std::pair<int, std::string> postMetrovaCollectd(const std::string& uri,
                                                  const std::string& contentType,
                                                  const std::string& body) EXCLUDES(mu_);

 private:
  const std::shared_ptr<pxclient::Client> client_;
  const std::function<std::string()> hostForLog_;
  const std::function<bool()> debug_;

  Mutex mu_;  // the two fields below are read and updated together
  bool lastMetrovaGotErr_ GUARDED_BY(mu_) = false;
  int lastMetrovaStatusCode_ GUARDED_BY(mu_) = 0;
};

}  // namespace wdl::monitoring
