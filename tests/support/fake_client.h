// A scripted platform client for unit tests: every post is recorded and answered by a handler
// the test sets; the Metrova host name is kept; the router, proxy and debug calls do nothing.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "net/http.h"
#include "pxclient/client.h"

namespace wdl::testing {

// A post as its handler sees it (valid during the call) ...
struct PostView {
  std::string_view uri;
  std::string_view bodyType;
  std::string_view body;
  Clock::TimePoint at;  // by the client's clock; zero without one
};
// ... and as it is recorded.
struct RecordedPost {
  std::string uri;
  std::string bodyType;
  std::string body;
  Clock::TimePoint at;
};

// A response with the given status line ("204 No Content") and body.
inline net::ResponsePtr reply(int code, std::string status, std::string body = "") {
  auto resp = std::make_unique<net::HttpResponse>();
  resp->statusCode = code;
  resp->status = std::move(status);
  resp->body = std::make_unique<StringReader>(std::move(body));
  return resp;
}

// "201 Created", naming what was made in Location.
inline net::ResponsePtr created(std::string location) {
  net::ResponsePtr resp = reply(201, "201 Created");
  resp->headers.set("Location", std::move(location));
  return resp;
}

class FakeClient : public pxclient::Client {
 public:
  using PostHandler = std::function<Result<net::ResponsePtr>(const PostView&)>;

  FakeClient() = default;
  // Uploads (PostNolog) go to `uploads`. `clock` stamps every post; may be null. `record` false
  // keeps no copy of the uploads, only their count (benchmarks).
  explicit FakeClient(PostHandler uploads, Clock* clock = nullptr, bool record = true)
      : clock_(clock), record_(record), uploadHandler_(std::move(uploads)) {}

  // Answers Post; without a handler every post gets 204 No Content.
  void onPost(PostHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    postHandler_ = std::move(handler);
  }
  // Answers PostMetrova; without a handler it fails.
  void onMetrova(PostHandler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    metrovaHandler_ = std::move(handler);
  }
  // Answers Self; without a handler it fails.
  void onSelf(std::function<Result<pxclient::Instance>()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    selfHandler_ = std::move(handler);
  }
  // Answers ReAuthenticate; without a handler it succeeds.
  void onReAuthenticate(std::function<Error()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    reAuthHandler_ = std::move(handler);
  }

  // Every post is recorded as it arrives, before its handler runs: whatever effect of a post a
  // test can observe, the post itself is already in the list.
  std::vector<RecordedPost> posts() const { return copy(posts_); }
  std::vector<RecordedPost> metrovaPosts() const { return copy(metrovaPosts_); }
  std::vector<RecordedPost> uploads() const { return copy(uploads_); }
  size_t uploadCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uploadCount_;
  }
  int selfCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return selfCalls_;
  }
  int reAuthCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reAuthCalls_;
  }

  Result<net::ResponsePtr> Post(const std::string& uri, const std::string& bodyType,
                                const std::string& body) override {
    return recordThenAnswer(posts_, postHandler_, viewOf(uri, bodyType, body),
                            [] { return Result<net::ResponsePtr>(reply(204, "204 No Content")); });
  }

  Result<net::ResponsePtr> PostMetrova(const std::string& uri, const std::string& bodyType,
                                       const std::string& body) override {
    return recordThenAnswer(metrovaPosts_, metrovaHandler_, viewOf(uri, bodyType, body),
                            [] { return Result<net::ResponsePtr>(unexpected("PostMetrova")); });
  }

  Result<net::ResponsePtr> PostNolog(const std::string& uri, const std::string& bodyType,
                                     const std::string& body) override {
    PostView view = viewOf(uri, bodyType, body);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++uploadCount_;
      if (record_) uploads_.push_back(recorded(view));
    }
    return uploadHandler_ ? uploadHandler_(view) : unexpected("PostNolog");
  }

  Result<pxclient::Instance> Self() override {
    std::function<Result<pxclient::Instance>()> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++selfCalls_;
      handler = selfHandler_;
    }
    if (!handler) return Error::New("no instance scripted");
    return handler();
  }

  Error ReAuthenticate() override {
    std::function<Error()> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++reAuthCalls_;
      handler = reAuthHandler_;
    }
    return handler ? handler() : Error();
  }

  void SetMetrovaHostname(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    metrovaHost_ = host;
  }
  std::string MetrovaHostname() override {
    std::lock_guard<std::mutex> lock(mu_);
    return metrovaHost_;
  }

  bool AuthOK() override { return true; }
  Result<net::ResponsePtr> Get(const std::string&) override { return unexpected("Get"); }
  std::optional<net::Url> Proxy() override { return std::nullopt; }
  void RecordHttp(std::shared_ptr<Writer>) override {}
  void SetDebug(bool) override {}
  void SetInsecure() override {}
  void SetOnWebsocketConnect(std::function<void()>) override {}
  Error SetProxy(const std::string&) override { return Error(); }
  void StartAuth(const std::string&, const std::string&) override {}
  void StartWebsocket() override {}
  void Stop() override {}
  bool Stopped() override { return false; }
  Error WSSelfCheck() override { return Error(); }
  void WSSend(const std::string&) override {}
  Error WSSendRaw(const std::string&) override { return Error(); }
  pxclient::PlatformAccess platformAccess() override { return {}; }  // nothing forwards with it

 private:
  static Error unexpected(const char* what) {
    return Error::New(std::string("fake client: unexpected ") + what);
  }
  // Records the post as it arrives and answers it with the handler in `slot`, or with
  // `otherwise` when none is set.
  Result<net::ResponsePtr> recordThenAnswer(std::vector<RecordedPost>& list,
                                            const PostHandler& slot, const PostView& view,
                                            Result<net::ResponsePtr> (*otherwise)()) {
    PostHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      list.push_back(recorded(view));
      handler = slot;
    }
    return handler ? handler(view) : otherwise();
  }
  PostView viewOf(std::string_view uri, std::string_view bodyType, std::string_view body) {
    return PostView{uri, bodyType, body, clock_ ? clock_->now() : Clock::TimePoint{}};
  }
  static RecordedPost recorded(const PostView& v) {
    return RecordedPost{std::string(v.uri), std::string(v.bodyType), std::string(v.body), v.at};
  }
  std::vector<RecordedPost> copy(const std::vector<RecordedPost>& list) const {
    std::lock_guard<std::mutex> lock(mu_);
    return list;
  }

  Clock* const clock_ = nullptr;
  const bool record_ = true;
  const PostHandler uploadHandler_;
  mutable std::mutex mu_;  // guards every member below
  PostHandler postHandler_;
  PostHandler metrovaHandler_;
  std::function<Result<pxclient::Instance>()> selfHandler_;
  std::function<Error()> reAuthHandler_;
  std::vector<RecordedPost> posts_;
  std::vector<RecordedPost> metrovaPosts_;
  std::vector<RecordedPost> uploads_;
  size_t uploadCount_ = 0;
  int selfCalls_ = 0;
  int reAuthCalls_ = 0;
  std::string metrovaHost_;
};

}  // namespace wdl::testing
