// A scripted platform client for unit tests: records every post and answers through replaceable
// handlers. Shared by the tag and lifecycle tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "pxclient/client.h"

namespace wdl::testing {

// The arguments of one Post call, copied as sent, so body is still form-encoded.
struct RecordedPost {
  std::string uri;
  std::string bodyType;
  std::string body;
};

// A response with the given status line ("204 No Content") and body.
inline net::ResponsePtr reply(int code, std::string status, std::string body = "") {
  // Code and status line are set separately, and nothing here checks that they agree. The body
  // becomes a reader that takes over the text.
  auto resp = std::make_unique<net::HttpResponse>();
  resp->statusCode = code;
  resp->status = std::move(status);
  resp->body = std::make_unique<StringReader>(std::move(body));
  return resp;
}

// Tests may script and inspect the client while other threads use it. Each scripted call counts or
// records itself and copies its handler under the lock, then runs the copy with the lock released.
class FakeClient : public pxclient::Client {
 public:
  using PostHandler = std::function<Result<net::ResponsePtr>(const RecordedPost&)>;

  // Answers every post; the default answers 204.
  void onPost(PostHandler handler) {
    // The new handler serves later posts; a call already running finishes with the copy it took.
    std::lock_guard<std::mutex> lock(mu_);
    postHandler_ = std::move(handler);
  }
  void onSelf(std::function<Result<pxclient::Instance>()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    selfHandler_ = std::move(handler);
  }
  void onReAuthenticate(std::function<Error()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    reAuthHandler_ = std::move(handler);
  }

  // Returns a snapshot, so the caller can walk it while further posts arrive.
  std::vector<RecordedPost> posts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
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
    // The post is recorded before the handler runs, so posts that fail or are still blocked also
    // show up in posts(). Running the handler under mu_ would deadlock one that calls back into
    // this client, and would stall other threads while a handler waits.
    PostHandler handler;
    RecordedPost post{uri, bodyType, body};
    {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back(post);
      handler = postHandler_;
    }
    // Calling an empty std::function throws, so a missing handler gets the default answer instead.
    if (!handler) return reply(204, "204 No Content");
    return handler(post);
  }

  Result<pxclient::Instance> Self() override {
    std::function<Result<pxclient::Instance>()> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++selfCalls_;
      handler = selfHandler_;
    }
    // Unlike Post, there is no useful default instance, so an unscripted call fails. It has still
    // been counted by then.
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
    // An empty Error means success, the default when nothing is scripted.
    return handler ? handler() : Error();
  }

  // Not used by the code under test.
  bool AuthOK() override { return true; }
  // Get, PostNolog and PostMetrova return an error naming the method, so code that strays onto
  // them gets a failure that points at the call.
  Result<net::ResponsePtr> Get(const std::string&) override { return unexpected("Get"); }
  Result<net::ResponsePtr> PostNolog(const std::string&, const std::string&,
                                     const std::string&) override {
    return unexpected("PostNolog");
  }
  Result<net::ResponsePtr> PostMetrova(const std::string&, const std::string&,
                                       const std::string&) override {
    return unexpected("PostMetrova");
  }
  std::optional<net::Url> Proxy() override { return std::nullopt; }
  void RecordHttp(std::shared_ptr<Writer>) override {}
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
  // Returns a plain Error, which converts to the Result that each caller returns.
  static Error unexpected(const char* what) {
    return Error::New(std::string("fake client: unexpected ") + what);
  }

  // It is mutable so that the const readers can lock it.
  mutable std::mutex mu_;  // guards every member below
  PostHandler postHandler_;
  std::function<Result<pxclient::Instance>()> selfHandler_;
  std::function<Error()> reAuthHandler_;
  std::vector<RecordedPost> posts_;
  int selfCalls_ = 0;
  int reAuthCalls_ = 0;
};

}  // namespace wdl::testing
