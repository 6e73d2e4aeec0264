#include "docker/daemon.h"

#include <algorithm>
#include <chrono>

#include "base/backoff.h"
#include "base/thread_name.h"
#include "docker/tags.h"

namespace wdl::docker {

namespace {

constexpr std::chrono::seconds kLoopInterval{1};
constexpr Backoff kResubscribe{std::chrono::seconds(1), 2, std::chrono::seconds(60)};
constexpr size_t kInitialTags = 256;
constexpr const char* kNoName = "<none>:<none>";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Asks the engine for its info before building the Daemon, so an engine that does not answer gives
// a null pointer here, which the caller must check. The threads do not run until Start.
std::shared_ptr<Daemon> Daemon::NewDaemon(const std::string& endpoint,
                                          std::shared_ptr<tag::Collection> tags, Clock& clock,
                                          const EngineFactory& factory) {
  Result<std::shared_ptr<EngineClient>> engine = factory(endpoint);
  if (!engine.ok()) {
    ::wdl::logf("docker: failed to create client: %s", engine.error().message());
    return nullptr;
  }
  Result<EngineInfo> info = (*engine)->Info();
  if (!info.ok()) {
    ::wdl::logf("docker: cannot communicate with server: %s", info.error().message());
    return nullptr;
  }
  ::wdl::logf("docker: connected to %s at %s", info->ID, endpoint);
  return std::shared_ptr<Daemon>(new Daemon(endpoint, *engine, std::move(tags), clock));
}

Daemon::Daemon(std::string host, std::shared_ptr<EngineClient> engine,
               std::shared_ptr<tag::Collection> tags, Clock& clock)
    : host_(std::move(host)),
      engine_(std::move(engine)),
      tags_(std::move(tags)),
      clock_(clock),
      disks_(os::defaultOs(), [this](const std::string& line) { logf("%s", line); }) {}

// The threads use `this`, and destroying a std::thread that is still joinable ends the process, so
// both must be joined first.
Daemon::~Daemon() { Stop(); }

void Daemon::Start() {
  MutexLock lock(mu_);
  if (enabled_.load() == 1 || stopped_.load()) return;
  enabled_.store(1);
  events_ = std::thread([this] {
    setThreadName("wdl-docker-evts");
    readEvents();
  });
  loop_ = std::thread([this] {
    setThreadName("wdl-docker");
    run();
  });
}

void Daemon::Stop() {
  if (stopped_.exchange(true)) return;
  enabled_.store(0);
  wake_.close();
  stop_.close();
  engine_->StopEvents();
  std::thread loop, events;
  {
    MutexLock lock(mu_);
    loop.swap(loop_);
    events.swap(events_);
  }
  if (loop.joinable()) loop.join();
  if (events.joinable()) events.join();
}

void Daemon::SetFeatures(int level) {
  features_.store(level);
  (void)wake_.trySend(true);  // a wake-up already pending does as well
}

void Daemon::SetRootDir(const std::string& dir) {
  MutexLock lock(rootMu_);
  rootDir_ = dir;
}

std::string Daemon::RootDir() const {
  MutexLock lock(rootMu_);
  return rootDir_;
}

bool Daemon::pause(Clock::Duration d, Channel<bool>& wake) {
  (void)wake.receiveFor(clock_, d);  // any value or the close just ends the pause
  return Enabled();
}

void Daemon::run() {
  int level = Features();
  logf("control loop started, features=%d", level);
  running_.store(1);
  if (level > 0) resync();
  while (Enabled()) {
    int now = Features();
    if (now != level) {
      logf("features change: %d", now);
      if (level == 0 && now > 0) resync();
      if (level > 0 && now == 0) {
        MutexLock lock(mu_);
        tagUnset(kTagNamespacePrefix, "disable");
      }
      level = now;
    }
    if (!pause(kLoopInterval, wake_)) break;
  }
  {
    MutexLock lock(mu_);
    tagUnset(kTagNamespacePrefix, "disable");
  }
  running_.store(0);
  logf("control loop stopped");
}

void Daemon::readEvents() {
  Clock::Duration delay = kResubscribe.first;
  bool first = true;
  while (Enabled()) {
    bool subscribed = false;
    Error err = engine_->MonitorEvents(
        [&] {
          subscribed = true;
          // Whatever happened while the stream was down is only in the engine's lists.
          if (!first && Features() > 0) resync();
        },
        [this](const Event& event) {
          if (Features() != 0) react(event);
        },
        [this](const Error& bad) { logf("skipped event: %s", bad.message()); });
    first = false;
    if (!Enabled()) break;
    if (subscribed) delay = kResubscribe.first;
    logf("event stream ended: %s; resubscribing in %ds", err.message(),
         std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (!pause(delay, stop_)) break;
    if (!subscribed) delay = kResubscribe.after(delay);
  }
}

void Daemon::resync() {
  MutexLock lock(mu_);
  resyncLocked();
}

// REQUIRES: mu_ held. Gathers the whole set first and swaps it in with a single Replace, so tags
// of containers that are gone disappear with it.
void Daemon::resyncLocked() {
  std::vector<std::string> tags;
  tags.reserve(kInitialTags);
  if (Result<EngineInfo> info = engine_->Info(); info.ok()) {
    tags.push_back(instanceTag(*info));
  } else {
    logf("cannot get host info: %s", info.error().message());
  }

  if (Result<std::vector<ImageSummary>> images = engine_->ListImages(); !images.ok()) {
    logf("cannot resync images: %s", images.error().message());
  } else {
    int added = 0;
    for (const ImageSummary& image : *images) {
      if (image.RepoTags.empty() || image.RepoTags.front() == kNoName) continue;
      tags.push_back(imageTag(image.Id, image.RepoTags));
      ++added;
    }
    logf("resynced %d images", added);
  }

  Result<std::vector<ContainerSummary>> containers = engine_->ListContainers();
  if (!containers.ok()) {
    logf("cannot resync containers: %s", containers.error().message());
    return;  // the tags stay as they are
  }
  int added = 0;
  for (const ContainerSummary& c : *containers) {
    Result<ContainerDetails> details = engine_->InspectContainer(c.Id);
    if (!details.ok()) {
      logf("cannot resync container image ID; InspectContainer failed: %s",
           details.error().message());
      // A container may vanish between the listing and this call; only its own tag is left out.
      continue;
    }
    tags.push_back(containerTag(*details));
    ++added;
  }
  logf("resynced %d containers", added);
  tagReplace(kTagNamespacePrefix, tags, "resync");
}

void Daemon::react(const Event& event) {
  MutexLock lock(mu_);
  reactLocked(event);
}

void Daemon::reactLocked(const Event& event) {
  std::string reason = printf_format::sprintf("react(%s,%s)", event.status, event.id);
  debug("%s", reason);
  const std::string& status = event.status;
  if (status == "die") {
    tagUnset(containerPrefix(event.id), reason);
  } else if (status == "start") {
    Result<ContainerDetails> details = engine_->InspectContainer(event.id);
    if (!details.ok()) {
      logf("%s - InspectContainer failed: %#v", reason, details.error());
      return;
    }
    tagSet(containerTag(*details), reason);
  } else if (status == "tag" || status == "pull" || status == "untag" || status == "delete" ||
             status == "import") {
    reactToImage(event, reason);
  } else {
    debug("%s ignored ", reason);
  }
}

// Events carry only an id or a name, so the image's current names are looked up in a fresh list,
// and its tag is then rewritten or removed.
void Daemon::reactToImage(const Event& event, const std::string& reason) {
  Result<std::vector<ImageSummary>> images = engine_->ListImages();
  if (!images.ok()) {
    logf("%s - ListImages failed: %#v", reason, images.error());
    return;
  }

  // What the event names: an image id, and a name for tag and pull.
  std::string id;
  std::string name;
  if (event.status == "tag") {
    id = event.id;
    auto it = event.attributes.find("name");
    if (it != event.attributes.end()) {
      // Accepts a name only with something before the colon: "web:2" is used, "web" and ":2" are
      // not.
      size_t colon = it->second.find(':');
      if (colon != std::string::npos && colon > 0) name = it->second;
    }
  } else if (event.status == "pull") {
    name = event.id;
  } else {
    id = event.id;
  }

  const ImageSummary* subject = nullptr;
  for (const ImageSummary& image : *images) {
    if ((!id.empty() && image.Id == id) || (!name.empty() && contains(image.RepoTags, event.id))) {
      subject = &image;
      break;
    }
  }
  // A pull event names no id, so it comes from the listed image that bears the pulled name.
  if (id.empty() && subject) id = subject->Id;
  if (id.empty()) {
    // A pulled name the engine does not list: there is no image to describe.
    logf("%s - image not found", reason);
    return;
  }

  std::vector<std::string> names;
  if (subject) names = subject->RepoTags;
  if (!name.empty() && !contains(names, name)) names.insert(names.begin(), name);
  // After "untag", an image that still has "web:1" gets its tag rewritten with that name; one with
  // no names left, or no longer listed, loses its tag.
  if (!names.empty()) {
    tagSet(imageTag(id, names), reason);
  } else {
    tagUnset(imagePrefix(id), reason);
  }
}

void Daemon::tagSet(const std::string& tag, const std::string& reason) {
  if (Error err = tags_->Set({tag})) logf("tagSet failed during %s: %s", reason, err.message());
}

void Daemon::tagUnset(const std::string& prefix, const std::string& reason) {
  // Replacing with an empty list removes whatever has the prefix.
  if (Error err = tags_->Replace(prefix, {})) {
    logf("tagUnset failed during %s: %s", reason, err.message());
  }
}

void Daemon::tagReplace(const std::string& prefix, const std::vector<std::string>& tags,
                        const std::string& reason) {
  if (Error err = tags_->Replace(prefix, tags)) {
    logf("tagReplace failed during %s: %s", reason, err.message());
  }
}

}  // namespace wdl::docker
