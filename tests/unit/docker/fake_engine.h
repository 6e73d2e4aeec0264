// In-memory stand-ins for the tracker's collaborators: an engine whose answers the test sets, and
// a tag collection with the platform's rule that a tag replaces the one of the same predicate.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "docker/engine_client.h"
#include "tag/collection.h"

namespace wdl::docker::testing {

// Scripted engine shared between the test and the tracker's threads. The public fields are the
// answers, and an unset Error among them means that the call succeeds. Methods read them under
// mu_, so a test that changes them while the tracker runs must hold lock().
class FakeEngine : public EngineClient {
 public:
  Result<EngineInfo> Info() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (infoError) return infoError;
    return info;
  }
  Result<std::vector<ContainerSummary>> ListContainers() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (listContainersError) return listContainersError;
    std::vector<ContainerSummary> out;
    for (const auto& [id, c] : containers) out.push_back({id, {c.Name}});
    return out;
  }
  Result<ContainerDetails> InspectContainer(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = containers.find(id);
    // An id in failInspect is still listed but cannot be inspected, like a container that vanished
    // between the two calls.
    if (it == containers.end() || failInspect.count(id)) {
      return Error::New("No such container: " + id);
    }
    return it->second;
  }
  Result<std::vector<ImageSummary>> ListImages() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (listImagesError) return listImagesError;
    return images;
  }

  // Each subscription takes the next script: events to deliver, then whether it ends (true) or
  // blocks until StopEvents (false). Without a script it refuses the subscription.
  struct Subscription {
    bool accepted = true;
    std::vector<Event> events;
    bool ends = true;
  };
  // Counts the call, then plays one script entry. With no entry left it blocks until StopEvents
  // and returns an error without calling onSubscribed. The error callback is never used, and the
  // result is an error in each case, since a subscription has no successful end.
  Error MonitorEvents(const std::function<void()>& onSubscribed,
                      const std::function<void(const Event&)>& onEvent,
                      const std::function<void(const Error&)>&) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++subscriptions;
    cv_.notify_all();
    // stopped_ is never reset, so later calls fail here at once and leave the script untouched.
    if (stopped_) return Error::New("request aborted");
    if (script.empty()) {
      cv_.wait(lock, [&] { return stopped_; });
      return Error::New("request aborted");
    }
    Subscription s = script.front();
    script.pop_front();
    if (!s.accepted) return Error::New("connection refused");
    // The callbacks run unlocked, because one that asks this engine for, say, InspectContainer
    // would otherwise deadlock on mu_. `s` is a local copy and needs no lock.
    lock.unlock();
    onSubscribed();
    for (const Event& e : s.events) onEvent(e);
    lock.lock();
    // If StopEvents came during the callbacks, the predicate already holds and the wait returns
    // immediately.
    if (!s.ends) cv_.wait(lock, [&] { return stopped_; });
    return Error::New(s.ends ? "unexpected EOF" : "request aborted");
  }
  void StopEvents() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::string BaseUrl() const override { return "http://unix.sock"; }
  // Answers from `answers` by URL: status line and body.
  Result<net::ResponsePtr> Get(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers.find(url);
    if (it == answers.end()) return Error::New("Get \"" + url + "\": connection refused");
    auto resp = std::make_unique<net::HttpResponse>();
    // stoi takes the leading digits, so "404 Not Found" gives 404; a status that starts with no
    // number would throw.
    resp->statusCode = std::stoi(it->second.first);
    resp->status = it->second.first;
    resp->body = std::make_unique<StringReader>(it->second.second);
    return resp;
  }

  int subscriptionCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions;
  }

  // Set by the test before the tracker uses the engine (or under lock()).
  std::mutex& lock() { return mu_; }
  EngineInfo info{"ENGINE", 4, 8369733632};
  Error infoError;
  std::map<std::string, ContainerDetails> containers;  // running ones, by id
  std::set<std::string> failInspect;
  Error listContainersError;
  std::vector<ImageSummary> images;
  Error listImagesError;
  std::deque<Subscription> script;
  std::map<std::string, std::pair<std::string, std::string>> answers;  // url -> status, body
  int subscriptions = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Tags kept in memory under mu_. While `fail` is set the three writing methods return it and
// change nothing, but Get still succeeds. Initial tags are stored as given, without the
// one-per-predicate rule of add.
class MemoryTags : public tag::Collection {
 public:
  explicit MemoryTags(std::vector<std::string> initial = {}) : tags_(std::move(initial)) {}

  Result<std::vector<std::string>> Get() override {
    std::lock_guard<std::mutex> lock(mu_);
    return tags_;
  }
  // Drops the tags that begin with prefix, then adds the new ones; an empty newTags just clears
  // them. The counter goes up before the failure check, so failed attempts are counted too.
  Error Replace(const std::string& prefix, const std::vector<std::string>& newTags) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++replaces_;
    if (fail) return fail;
    std::erase_if(tags_, [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    for (const std::string& t : newTags) add(t);
    return Error();
  }
  Error Set(const std::vector<std::string>& tags) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) return fail;
    for (const std::string& t : tags) add(t);
    return Error();
  }
  Error Unset(const std::vector<std::string>& tags) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) return fail;
    for (const std::string& t : tags) std::erase(tags_, t);
    return Error();
  }

  // The tags, sorted.
  std::vector<std::string> sorted() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out = tags_;
    std::sort(out.begin(), out.end());
    return out;
  }
  int replaces() {
    std::lock_guard<std::mutex> lock(mu_);
    return replaces_;
  }
  // Passing an unset Error makes writes work again.
  void setFailure(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail = std::move(err);
  }

 private:
  // The caller must hold mu_. Erasing the same predicate first means that the last of two new tags
  // with one predicate stays, and that setting a held tag moves it to the end.
  void add(const std::string& t) {
    std::string pred = tag::predicateOf(t);
    std::erase_if(tags_, [&](const std::string& h) { return tag::predicateOf(h) == pred; });
    tags_.push_back(t);
  }

  std::mutex mu_;
  std::vector<std::string> tags_;
  int replaces_ = 0;
  Error fail;
};

}  // namespace wdl::docker::testing
