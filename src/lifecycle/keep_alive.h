// The keep-alive reporter of Halvorn instances. Their appliance expects a keep-alive call about
// once a minute while the machine lives and a death notice when it is decommissioned; the
// instance's cloud-specific attributes "keep_alive_url" and "keep_alive_id" say where. On every
// other instance Start() finds no coordinates and nothing runs.
//
// Start-up calls Start() once the router connection is opened; the decommission sequence calls
// Decommission() (through LifecycleDeps::keepAliveDecommission). Both are thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "base/task_group.h"
#include "net/http.h"

namespace wdl::lifecycle {

// Where the keep-alive service is, from the instance's cloud-specific attributes.
struct keepAliveAttr {
  std::string URL;  // "keep_alive_url"
  std::string ID;   // "keep_alive_id"
};
printf_format::Value toFormatValue(const keepAliveAttr& a);

// The instance is not a Halvorn one. Recognised by identity.
inline const Error NoKeepAliveInfo = Error::New("No keep-alive info found for this instance");

// The coordinates from the cloud-specific attributes (nothing: no instance resource held).
// NoKeepAliveInfo unless both are non-empty; a decoding error when one is not text.
Result<keepAliveAttr> extractKAAttr(const std::optional<Json>& cloudSpecificAttr);

// One keep-alive service request: a POST of an empty body to the URL. Any status is a success;
// only a transport failure is an error.
using KeepAlivePost = std::function<Result<net::ResponsePtr>(const std::string& url)>;

// The service's own client, not the platform API client: plain HTTP(S), 30 s for the whole
// exchange, the proxy from the usual environment variables.
KeepAlivePost keepAliveHttpPost();

struct KeepAliveDeps {
  // The instance's cloud-specific attributes (Self::findCloudSpecificAttr). Not null.
  std::function<std::optional<Json>()> cloudSpecificAttr;
  // Establishes the agent again after the service reports the instance resurrected; each call
  // runs in a task of its own and may take long. Not null.
  std::function<void()> reEstablishSelf;
  KeepAlivePost post;      // null: keepAliveHttpPost()
  Clock* clock = nullptr;  // null: the system clock; every pause goes through it
  // The random part of the pause between passes; null: uniform over 0 to 6 s.
  std::function<Clock::Duration()> jitter;
};

// How the periodic task is paced, and the death notice's retry pauses.
inline constexpr std::chrono::seconds kKeepAliveInterval{60};
inline constexpr std::chrono::seconds kKeepAliveMaxJitter{6};
// The retry pause doubles up to its cap and stays there, so the notice keeps going out.
inline constexpr Backoff kDeathNoticeBackoff{std::chrono::seconds(2), 2, std::chrono::seconds(300)};

class KeepAliveDaemon {
 public:
  explicit KeepAliveDaemon(KeepAliveDeps deps);
  // Ends the periodic and retry tasks and joins them and the re-establishment tasks (which must
  // end on their own). The agent never destroys its daemon; tests do.
  ~KeepAliveDaemon() EXCLUDES(mu_);
  KeepAliveDaemon(const KeepAliveDaemon&) = delete;
  KeepAliveDaemon& operator=(const KeepAliveDaemon&) = delete;

  // Reads the coordinates and starts the periodic task ("wdl-keepalive"). False, with a log line,
  // when the instance has none or they do not decode, and on any call after the first.
  bool Start() EXCLUDES(mu_);

  // Stops the periodic task for good (it ends within its current pass) and sends the death
  // notice; a notice that fails is repeated in the background ("wdl-ka-dead") until one succeeds.
  // Returns after the first notice. Does nothing when the periodic task was never started or was
  // stopped already.
  void Decommission() EXCLUDES(mu_);

 private:
  void runner(std::stop_token stop);
  void keepAlivePass(std::string& lastFailure);
  // Sends one death notice and logs the outcome; true on status 200.
  bool sendDeathNotice();
  void retryDeathNotice(std::stop_token stop);

  const KeepAliveDeps deps_;
  Clock& clock_;
  keepAliveAttr kaa_;  // written by Start() before the periodic task starts, then read-only

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;    // Start() was called
  bool stopGiven_ GUARDED_BY(mu_) = false;  // Decommission() gave the periodic task its stop signal
  std::jthread runner_ GUARDED_BY(mu_);     // the periodic task; its stop source is the stop signal
  std::jthread retry_ GUARDED_BY(mu_);      // the death notice's retries; stopped only by the
                                            // destructor

  TaskGroup reEstablish_{"wdl-ka-reestab"};
};

}  // namespace wdl::lifecycle
