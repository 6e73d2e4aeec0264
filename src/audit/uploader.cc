#include "audit/uploader.h"

#include <chrono>
#include <optional>

#include "audit/audit_entry_stream.h"
#include "base/thread_name.h"

namespace wdl::audit {

namespace {

constexpr std::chrono::seconds kConnectionPoll{1};

}  // namespace

Uploader::Uploader(Deps deps) : deps_(std::move(deps)) {}

Uploader::~Uploader() { stop(); }

void Uploader::start() {
  thread_ = std::thread([this] {
    setThreadName("wdl-audit-send");
    run();
  });
}

void Uploader::stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
    wake_.request_stop();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Uploader::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

bool Uploader::add(std::shared_ptr<AuditEntryStream> ae) {
  const bool connected = deps_.connected();
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    const uint64_t key = ++added_;
    liveKeys_[ae.get()] = key;
    live_[key] = ae;
    if (!connected) {
      connecting_.push_back(std::move(ae));
      wake_.request_stop();
    }
  }
  if (!connected) {
    changed_.notify_all();
    return true;
  }
  // At once, as the uploader may be waiting for a slot: a create takes the next one. No line holds
  // the entry yet, so the uploader cannot touch it meanwhile.
  ae->connected();
  return true;
}

void Uploader::schedule(std::shared_ptr<AuditEntryStream> ae, SlotUse use) {
  {
    MutexLock lock(mu_);
    (use == SlotUse::Create ? creates_ : appends_).push_back(std::move(ae));
    wake_.request_stop();
  }
  changed_.notify_all();
}

void Uploader::scheduleCreateAfter(std::shared_ptr<AuditEntryStream> ae, Clock::TimePoint at) {
  {
    MutexLock lock(mu_);
    backingOff_.emplace(at, std::move(ae));
    wake_.request_stop();
  }
  changed_.notify_all();
}

void Uploader::ended(const AuditEntryStream* ae) {
  MutexLock lock(mu_);
  auto it = liveKeys_.find(ae);
  if (it == liveKeys_.end()) return;
  live_.erase(it->second);
  liveKeys_.erase(it);
}

std::vector<std::shared_ptr<AuditEntryStream>> Uploader::release() {
  std::vector<std::shared_ptr<AuditEntryStream>> out = live();
  MutexLock lock(mu_);
  creates_.clear();
  appends_.clear();
  connecting_.clear();
  backingOff_.clear();
  live_.clear();
  liveKeys_.clear();
  return out;
}

std::vector<std::shared_ptr<AuditEntryStream>> Uploader::live() const {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<AuditEntryStream>> out;
  out.reserve(live_.size());
  for (const auto& [key, ae] : live_) out.push_back(ae);
  return out;
}

void Uploader::run() {
  SlotUse use;
  while (waitForWork(use)) {
    if (!deps_.takeSlot(use)) return;
    auto [ae, taken] = next();
    if (!ae) continue;  // cannot happen: only this thread takes entries out of the lines
    ae->serve(taken, body_);
  }
}

void Uploader::promote(bool connected) {
  std::vector<std::shared_ptr<AuditEntryStream>> connecting;
  {
    MutexLock lock(mu_);
    const Clock::TimePoint now = deps_.clock->now();
    while (!backingOff_.empty() && backingOff_.begin()->first <= now) {
      creates_.push_back(std::move(backingOff_.begin()->second));
      backingOff_.erase(backingOff_.begin());
    }
    if (connected) connecting.swap(connecting_);
  }
  // Outside the lock: each entry schedules itself.
  for (auto& ae : connecting) ae->connected();
}

bool Uploader::waitForWork(SlotUse& use) {
  for (;;) {
    const bool connected = deps_.connected();
    promote(connected);
    std::optional<Clock::TimePoint> deadline;
    std::stop_token wake;
    std::vector<std::shared_ptr<AuditEntryStream>> waiting;
    {
      UniqueMutexLock lock(mu_);
      if (stopped_) return false;
      if (!creates_.empty() || !appends_.empty()) {
        use = creates_.empty() ? SlotUse::Append : SlotUse::Create;
        return true;
      }
      if (!connected && !connecting_.empty()) {
        deadline = deps_.clock->now() + kConnectionPoll;
        waiting = connecting_;
      }
      if (!backingOff_.empty() && (!deadline || backingOff_.begin()->first < *deadline)) {
        deadline = backingOff_.begin()->first;
      }
      if (!deadline) {
        std::string().swap(body_);  // idle: hold no large buffer meanwhile
        // Woken by any change; the connection is looked at again only once an entry waits for it.
        lock.wait(changed_);
        continue;
      }
      if (wake_.stop_requested()) wake_ = std::stop_source();
      wake = wake_.get_token();
    }
    // A wait through the clock, so back-offs and the connection's poll run in virtual time in
    // tests; cut short by any change.
    const bool due = deps_.clock->waitUntil(*deadline, wake);
    if (due) {
      for (auto& ae : waiting) ae->gather();
    }
    if (stopped()) return false;
  }
}

std::pair<std::shared_ptr<AuditEntryStream>, SlotUse> Uploader::next() {
  MutexLock lock(mu_);
  std::deque<std::shared_ptr<AuditEntryStream>>& line = creates_.empty() ? appends_ : creates_;
  if (line.empty()) return {nullptr, SlotUse::Append};
  const SlotUse use = &line == &creates_ ? SlotUse::Create : SlotUse::Append;
  std::shared_ptr<AuditEntryStream> ae = std::move(line.front());
  line.pop_front();
  return {std::move(ae), use};
}

}  // namespace wdl::audit
