#include "lifecycle/keep_alive.h"

#include <random>
#include <utility>

#include "base/io.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "net/http_client.h"

namespace wdl::lifecycle {

printf_format::Value toFormatValue(const keepAliveAttr& a) {
  return printf_format::Value::Struct("main.keepAliveAttr", {{"URL", a.URL}, {"ID", a.ID}});
}

namespace {

constexpr size_t kBodyLimit = 1048576;
constexpr std::chrono::seconds kServiceTimeout{30};

// The text attribute `key` of the attributes object into `out`; an absent or null attribute
// leaves it empty.
Error decodeText(const Json& attrs, const char* key, std::string& out) {
  auto it = attrs.find(key);
  if (it == attrs.end() || it->is_null()) return Error();
  if (!it->is_string()) {
    return Error::New(printf_format::sprintf(
        "'%s' expected type 'string', got unconvertible type '%s'", key, jsonKind(*it)));
  }
  out = it->get<std::string>();
  return Error();
}

// Whether a keep-alive answer's JSON body reports the instance resurrected; "resurrected" absent
// or null counts as false.
Result<bool> decodeResurrected(const std::string& body) {
  Result<Json> doc = parseJson(body);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return false;
  if (!doc->is_object()) {
    return Error::New(printf_format::sprintf("json: cannot unmarshal %s into a keep-alive response",
                                             jsonKind(*doc)));
  }
  auto it = doc->find("resurrected");
  if (it == doc->end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Error::New(printf_format::sprintf(
        "json: cannot unmarshal %s into field resurrected of type bool", jsonKind(*it)));
  }
  return it->get<bool>();
}

Clock::Duration uniformJitter() {
  static Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(
      0, std::chrono::nanoseconds(kKeepAliveMaxJitter).count());
  MutexLock lock(mu);
  return std::chrono::nanoseconds(pick(rng));
}

}  // namespace

Result<keepAliveAttr> extractKAAttr(const std::optional<Json>& cloudSpecificAttr) {
  // Returns the shared error object itself, since Start() recognises it by identity to tell a
  // missing service from a decoding failure.
  if (!cloudSpecificAttr) return NoKeepAliveInfo;
  keepAliveAttr kaa;
  if (Error err = decodeText(*cloudSpecificAttr, "keep_alive_url", kaa.URL)) return err;
  if (Error err = decodeText(*cloudSpecificAttr, "keep_alive_id", kaa.ID)) return err;
  if (kaa.URL.empty() || kaa.ID.empty()) return NoKeepAliveInfo;
  logf("Decoded cloud-specific-attributes: %+v", kaa);
  return kaa;
}

KeepAlivePost keepAliveHttpPost() {
  net::HttpClientOptions options;
  options.timeout = kServiceTimeout;
  options.proxyFromEnvironment = true;
  // Held by the returned function, so the client lives as long as any copy of it.
  auto client = std::make_shared<net::HttpClient>(std::move(options));
  return [client](const std::string& url) -> Result<net::ResponsePtr> {
    Result<net::HttpRequest> request = net::newRequest("POST", url);
    if (!request.ok()) return request.error();
    return client->send(*request);
  };
}

// The defaults are filled in on the parameter before it is moved, which lets deps_ be const.
// clock_ reads deps_ and so relies on deps_ being declared first.
KeepAliveDaemon::KeepAliveDaemon(KeepAliveDeps deps)
    : deps_([&] {
        if (!deps.post) deps.post = keepAliveHttpPost();
        if (!deps.jitter) deps.jitter = uniformJitter;
        return std::move(deps);
      }()),
      clock_(deps_.clock ? *deps_.clock : systemClock()) {}

KeepAliveDaemon::~KeepAliveDaemon() {
  std::jthread runner, retry;
  {
    MutexLock lock(mu_);
    runner = std::move(runner_);
    retry = std::move(retry_);
  }
  runner.request_stop();
  retry.request_stop();
  if (runner.joinable()) runner.join();
  if (retry.joinable()) retry.join();
  reEstablish_.joinAll();  // the runner, the only one to start them, has ended
}

bool KeepAliveDaemon::Start() {
  MutexLock lock(mu_);
  if (started_) return false;
  Result<keepAliveAttr> kaa = extractKAAttr(deps_.cloudSpecificAttr());
  if (!kaa.ok()) {
    if (kaa.error().Is(NoKeepAliveInfo)) {
      logf("Not a Halvorn based server: %s", kaa.error().message());
    } else {
      logf("Keep-alive daemon cannot start: %s", kaa.error().message());
    }
    return false;
  }
  kaa_ = std::move(kaa).value();
  started_ = true;
  runner_ = std::jthread([this](std::stop_token stop) { runner(std::move(stop)); });
  return true;
}

void KeepAliveDaemon::runner(std::stop_token stop) {
  setThreadName("wdl-keepalive");
  logf("Keep-alive daemon starting url:%s id:%s", kaa_.URL, kaa_.ID);
  // Not cleared by a success: a failure that comes back after one is not logged again.
  std::string lastFailure;
  while (!stop.stop_requested()) {
    const Clock::TimePoint passStart = clock_.now();
    // With a pass that starts at 0 s and takes 10 s, and a jitter of 4 s, the next one is due at
    // 64 s, not 74 s. A stop request ends the wait and the loop.
    keepAlivePass(lastFailure);
    // Paced from the start of the pass, so a slow service does not stretch the period.
    if (!clock_.waitUntil(passStart + kKeepAliveInterval + deps_.jitter(), stop)) break;
  }
}

void KeepAliveDaemon::keepAlivePass(std::string& lastFailure) {
  // Logs a failure only when its text differs from the last one logged: A, A, B, A gives three
  // lines.
  auto failed = [&](const std::string& text) {
    if (text == lastFailure) return;
    logf("Halvorn Keep-alive failed: %s url=%s", text, kaa_.URL);
    lastFailure = text;
  };
  Result<net::ResponsePtr> answer = deps_.post(kaa_.URL + "/alive/" + kaa_.ID + "?1=1");
  if (!answer.ok()) return failed(answer.error().message());
  net::HttpResponse& resp = **answer;
  if (resp.statusCode != 200) return failed(resp.status);

  // Reads at most 1 MiB, so an oversized answer cannot fill memory.
  LimitedRead body = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  Result<bool> resurrected = body.error ? Result<bool>(body.error) : decodeResurrected(body.bytes);
  // Status 200 already makes the pass a success; a body that cannot be read or decoded is logged
  // and starts no re-establishment.
  if (!resurrected.ok()) {
    logf("Error parsing keep-alive response: %s", resurrected.error().message());
  }
  if (resurrected.ok() && *resurrected) {
    logLine("Halvorn Keep-alive: instance got resurrected");
    // Runs in its own task because it may take hours, and the keep-alive calls must go on
    // meanwhile.
    if (!reEstablish_.spawn(deps_.reEstablishSelf)) {
      logLine("Halvorn Keep-alive: cannot start the re-establishment");
    }
  } else {
    logLine("Halvorn Keep-alive successful");
  }
}

void KeepAliveDaemon::Decommission() {
  {
    MutexLock lock(mu_);
    if (!started_ || stopGiven_) return;
    stopGiven_ = true;
    runner_.request_stop();
  }
  if (sendDeathNotice()) return;
  MutexLock lock(mu_);
  retry_ = std::jthread([this](std::stop_token stop) { retryDeathNotice(std::move(stop)); });
}

// Unlike a failed pass, each failed notice is logged, even when the text repeats.
bool KeepAliveDaemon::sendDeathNotice() {
  Result<net::ResponsePtr> answer = deps_.post(kaa_.URL + "/dead/" + kaa_.ID);
  if (!answer.ok()) {
    logf("Halvorn death notice failed: %s url=%s", answer.error().message(), kaa_.URL);
    return false;
  }
  if ((*answer)->statusCode != 200) {
    logf("Halvorn death notice failed: %s url=%s", (*answer)->status, kaa_.URL);
    return false;
  }
  logLine("Halvorn death notice successful");
  return true;
}

void KeepAliveDaemon::retryDeathNotice(std::stop_token stop) {
  setThreadName("wdl-ka-dead");
  Clock::Duration pause = kDeathNoticeBackoff.first;
  while (!sendDeathNotice()) {
    if (!clock_.waitFor(pause, stop)) return;
    pause = kDeathNoticeBackoff.after(pause);
  }
}

}  // namespace wdl::lifecycle
