// A platform client for audit tests: PostNolog goes to a handler and is recorded; everything else
// is a trivial stand-in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/http.h"
#include "pxclient/client.h"

namespace wdl::audit::testing {

// A request as the handler sees it (valid during the call) and as it is recorded.
struct PostView {
  std::string_view uri;
  std::string_view bodyType;
  std::string_view body;
  Clock::TimePoint at;
};
struct PostCall {
  std::string uri;
  std::string bodyType;
  std::string body;
  Clock::TimePoint at;
};

inline net::ResponsePtr makeResponse(int code, std::string status, std::string location = "") {
  auto r = std::make_unique<net::HttpResponse>();
  r->statusCode = code;
  r->status = std::move(status);
  if (!location.empty()) r->headers.set("Location", std::move(location));
  return r;
}

class FakeClient : public pxclient::Client {
 public:
  using Handler = std::function<Result<net::ResponsePtr>(const PostView&)>;

  // `clock` stamps each call; may be null. `record` false keeps no copy of the calls (benchmarks).
  explicit FakeClient(Handler handler, Clock* clock = nullptr, bool record = true)
      : handler_(std::move(handler)), clock_(clock), record_(record) {}

  // The call is recorded as it arrives, before the handler runs: whatever effect of the call a
  // test can observe, the call itself is already in calls().
  Result<net::ResponsePtr> PostNolog(const std::string& uri, const std::string& bodyType,
                                     const std::string& body) override {
    PostView call{uri, bodyType, body, clock_ ? clock_->now() : Clock::TimePoint{}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
      if (record_) calls_.push_back(PostCall{uri, bodyType, body, call.at});
    }
    return handler_(call);
  }
  std::vector<PostCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t callCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

  bool AuthOK() override { return true; }
  Result<net::ResponsePtr> Get(const std::string&) override { return unused(); }
  Result<net::ResponsePtr> Post(const std::string&, const std::string&,
                                const std::string&) override {
    return unused();
  }
  Result<net::ResponsePtr> PostMetrova(const std::string&, const std::string&,
                                       const std::string&) override {
    return unused();
  }
  std::optional<net::Url> Proxy() override { return std::nullopt; }
  Error ReAuthenticate() override { return Error(); }
  void RecordHttp(std::shared_ptr<Writer>) override {}
  Result<pxclient::Instance> Self() override { return Error::New("not in audit tests"); }
  void SetDebug(bool) override {}
  void SetInsecure() override {}
  void SetOnWebsocketConnect(std::function<void()>) override {}
  Error SetProxy(const std::string&) override { return Error(); }
  void SetMetrovaHostname(const std::string&) override {}
  void StartAuth(const std::string&, const std::string&) override {}
  void StartWebsocket() override {}
  void Stop() override {}
  bool Stopped() override { return false; }
  std::string MetrovaHostname() override { return ""; }
  Error WSSelfCheck() override { return Error(); }
  void WSSend(const std::string&) override {}
  Error WSSendRaw(const std::string&) override { return Error(); }

 private:
  static Result<net::ResponsePtr> unused() { return Error::New("not in audit tests"); }

  const Handler handler_;
  Clock* const clock_;
  const bool record_;
  mutable std::mutex mu_;  // guards calls_ and count_
  std::vector<PostCall> calls_;
  size_t count_ = 0;
};

}  // namespace wdl::audit::testing
