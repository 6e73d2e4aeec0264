// The Docker Engine API calls the tracker and the container metrics make. The real client talks
// HTTP/1.1 over the engine's Unix socket ("unix:///var/run/docker.sock", sent with the host name
// unix.sock), plain TCP ("tcp://host:port" or "host:port") or, on Windows, a local named pipe
// ("npipe:////./pipe/docker_engine", host name npipe.sock; there the default endpoint
// "unix:///var/run/docker.sock" stands for that pipe, where the engine listens); no TLS, 30 s to
// connect, no proxy.
// Every request has a deadline for its whole answer, so a hung engine holds up a monitoring
// cycle, a Start or a control request only that long; the event stream, quiet for as long as
// nothing happens, has the idle check of EngineTimeouts instead.
// Thread-safe: calls may come from the tracker's loop, its event reader and the monitoring loop at
// once, each on its own connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "docker/engine_types.h"
#include "net/http.h"

namespace wdl::docker {

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  virtual Result<EngineInfo> Info() = 0;
  // The running containers.
  virtual Result<std::vector<ContainerSummary>> ListContainers() = 0;
  virtual Result<ContainerDetails> InspectContainer(const std::string& id) = 0;
  // All images, intermediate ones included.
  virtual Result<std::vector<ImageSummary>> ListImages() = 0;
  // Subscribes to the event stream and blocks until it ends or StopEvents is called: onSubscribed
  // once the engine has accepted the subscription (events that follow wait for it to return),
  // then onEvent once per event in arrival order (onBadEvent for an object it cannot use).
  // Returns why it ended (always an error); a refused subscription is one too.
  virtual Error MonitorEvents(const std::function<void()>& onSubscribed,
                              const std::function<void(const Event&)>& onEvent,
                              const std::function<void(const Error&)>& onBadEvent) = 0;
  // Ends a MonitorEvents in progress (and every later one) within a fraction of a second.
  virtual void StopEvents() = 0;

  // The base URL every request starts with ("http://unix.sock" for a socket).
  virtual std::string BaseUrl() const = 0;
  // A GET of a full URL under BaseUrl; the caller reads and closes the body.
  virtual Result<net::ResponsePtr> Get(const std::string& url) = 0;
};

struct EngineTimeouts {
  // For one request, from connecting to the end of its body (the caller's reading of a Get's body
  // included); then it fails with a time-out error.
  std::chrono::milliseconds request{10000};
  // After this long without a byte on the event stream, the engine is asked whether it still
  // answers (a ping, within `request`); when it does not, the stream ends with that error, and
  // the tracker subscribes again.
  std::chrono::milliseconds eventsIdle{60000};
};

// The client for an endpoint URL, with the default timeouts. Fails on a URL it cannot use (parse
// errors, other schemes such as https, a unix URL without a path, a pipe on another host or, on
// POSIX, any pipe).
Result<std::shared_ptr<EngineClient>> newEngineClient(const std::string& endpoint);
Result<std::shared_ptr<EngineClient>> newTimedEngineClient(const std::string& endpoint,
                                                           EngineTimeouts timeouts);

}  // namespace wdl::docker
