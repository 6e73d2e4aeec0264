#include "docker/engine_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/escape.h"
#include "base/io.h"
#include "base/mutex.h"
#include "docker/engine_transport.h"
#include "docker/event_stream.h"
#include "net/http_client.h"
#include "net/url.h"
#include "os/local_pipe.h"

namespace wdl::docker {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// Engine answers are read whole; a bound keeps a confused peer from filling the memory.
constexpr size_t kMaxAnswer = 64 << 20;
constexpr const char* kApi = "/v1.15";

constexpr const char* kDefaultEndpoint = "unix:///var/run/docker.sock";
// Where the engine listens on Windows, which the default endpoint stands for there.
constexpr const char* kEnginePipe = R"(\\.\pipe\docker_engine)";

// Where the requests go: the base URL, and the socket file or the pipe of a local endpoint.
struct Target {
  std::string baseUrl;
  std::string socketPath;
  std::string pipePath;
};

// The pipe of "npipe:////./pipe/<name>" (or "npipe://./pipe/<name>"): "\\.\pipe\<name>". Only
// local pipes.
std::optional<std::string> pipePathOf(const std::string& endpoint) {
  constexpr std::string_view kScheme = "npipe://";
  std::string path = endpoint.substr(kScheme.size());
  std::replace(path.begin(), path.end(), '/', '\\');
  const size_t start = path.find_first_not_of('\\');
  if (start == std::string::npos) return std::nullopt;
  path = "\\\\" + path.substr(start);
  constexpr std::string_view kLocal = R"(\\.\pipe\)";
  if (!path.starts_with(kLocal) || path.size() == kLocal.size()) return std::nullopt;
  return path;
}

Result<Target> targetOf(const std::string& endpoint) {
  if (os::kHasNamedPipes && endpoint == kDefaultEndpoint) {
    return Target{"http://npipe.sock", "", kEnginePipe};
  }
  if (endpoint.starts_with("npipe://")) {
    if (!os::kHasNamedPipes) {
      return Error::New("invalid endpoint: " + endpoint + " (named pipes exist only on Windows)");
    }
    std::optional<std::string> pipe = pipePathOf(endpoint);
    if (!pipe) return Error::New("invalid endpoint: " + endpoint);
    return Target{"http://npipe.sock", "", *pipe};
  }
  std::string text = endpoint.find("://") == std::string::npos ? "tcp://" + endpoint : endpoint;
  Result<net::Url> url = net::parseUrl(text);
  if (!url.ok()) return url.error();
  if (url->scheme == "unix") {
    if (url->path.empty()) return Error::New("invalid endpoint: " + endpoint);
    return Target{"http://unix.sock", url->path, ""};
  }
  if ((url->scheme == "tcp" || url->scheme == "http") && !url->host.empty()) {
    return Target{"http://" + url->host, "", ""};
  }
  return Error::New("invalid endpoint: " + endpoint);
}

// libcurl's HTTP over the engine's Unix socket or TCP.
class CurlTransport : public EngineTransport {
 public:
  CurlTransport(const Target& target, const TransportLimits& limits)
      : http_(options(target, limits)) {}
  Result<net::ResponsePtr> send(const net::HttpRequest& request) override {
    return http_.send(request);
  }

 private:
  static net::HttpClientOptions options(const Target& target, const TransportLimits& limits) {
    net::HttpClientOptions o;
    o.proxyFromEnvironment = false;  // the engine is local, never behind the platform's proxy
    o.followRedirects = false;
    o.timeout = limits.deadline;
    o.connectTimeout = limits.connectTimeout;
    o.unixSocketPath = target.socketPath;
    o.abort = limits.abort;
    return o;
  }

  net::HttpClient http_;
};

// `deadline` zero: none, for the event stream.
std::unique_ptr<EngineTransport> transportFor(const Target& target,
                                              std::chrono::milliseconds deadline,
                                              std::shared_ptr<std::atomic<bool>> abort = nullptr) {
  TransportLimits limits{deadline, kConnectTimeout, std::move(abort)};
  if (!target.pipePath.empty()) return newPipeTransport(target.pipePath, std::move(limits));
  return std::make_unique<CurlTransport>(target, limits);
}

// The engine's own wording for a refusal, as its clients show it.
Error apiError(int code, const std::string& body) {
  std::string message = body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // {"message":"no such container"} with code 404 becomes "API error (404): no such container". A
  // body that is not such an object is shown as it came, less its trailing line breaks.
  if (Result<Json> parsed = parseJson(message); parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  return Error::New("API error (" + std::to_string(code) + "): " + message);
}

// The body of the event stream, counting what arrives for the idle check.
class ActivityReader : public Reader {
 public:
  ActivityReader(Reader& body, std::atomic<uint64_t>& reads) : body_(body), reads_(reads) {}
  Result<size_t> read(char* buf, size_t n) override {
    Result<size_t> got = body_.read(buf, n);
    reads_.fetch_add(1);
    return got;
  }

 private:
  Reader& body_;
  std::atomic<uint64_t>& reads_;
};

// Beside one subscription: after each idle period without a read it pings the engine, and ends
// the subscription (through its abort flag) when the engine does not answer.
class IdleCheck {
 public:
  IdleCheck(std::chrono::milliseconds idle, std::function<Error()> ping,
            std::shared_ptr<std::atomic<bool>> abort)
      : thread_([this, idle, ping = std::move(ping), abort = std::move(abort)](
                    std::stop_token stop) { watch(stop, idle, ping, *abort); }) {}
  ~IdleCheck() { thread_.request_stop(); }  // the jthread joins

  std::atomic<uint64_t>& reads() { return reads_; }
  // Why the check ended the subscription; none while it has not.
  Error verdict() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return verdict_;
  }

 private:
  void watch(std::stop_token stop, std::chrono::milliseconds idle,
             const std::function<Error()>& ping, std::atomic<bool>& abort) EXCLUDES(mu_) {
    uint64_t seen = reads_.load();
    while (systemClock().waitFor(idle, stop)) {
      if (const uint64_t now = reads_.load(); now != seen) {
        seen = now;
        continue;
      }
      Error err = ping();
      if (!err) continue;  // a quiet stream of a live engine
      {
        MutexLock lock(mu_);
        verdict_ = Error::New("event stream idle and the engine not answering: " + err.message());
      }
      abort.store(true);
      return;
    }
  }

  std::atomic<uint64_t> reads_{0};
  Mutex mu_;
  Error verdict_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: it uses the members above
};

class HttpEngineClient : public EngineClient {
 public:
  HttpEngineClient(Target target, EngineTimeouts timeouts)
      : target_(std::move(target)),
        timeouts_(timeouts),
        requests_(transportFor(target_, timeouts_.request)) {}

  Result<EngineInfo> Info() override {
    Result<std::string> body = getOk("/info");
    if (!body.ok()) return body.error();
    return decodeInfo(*body);
  }

  Result<std::vector<ContainerSummary>> ListContainers() override {
    Result<std::string> body = getOk("/containers/json?all=0&size=0");
    if (!body.ok()) return body.error();
    return decodeContainerList(*body);
  }

  Result<ContainerDetails> InspectContainer(const std::string& id) override {
    // Escaping keeps the id a single path segment, so a "/" or "?" in it cannot change which
    // resource is asked for.
    Result<std::string> body = getOk("/containers/" + pathEscape(id) + "/json");
    if (!body.ok()) return body.error();
    return decodeContainerDetails(*body);
  }

  Result<std::vector<ImageSummary>> ListImages() override {
    Result<std::string> body = getOk("/images/json?all=1");
    if (!body.ok()) return body.error();
    return decodeImageList(*body);
  }

  Error MonitorEvents(const std::function<void()>& onSubscribed,
                      const std::function<void(const Event&)>& onEvent,
                      const std::function<void(const Error&)>& onBadEvent) override {
    Result<net::HttpRequest> request = net::newRequest("GET", BaseUrl() + kApi + "/events");
    if (!request.ok()) return request.error();
    // A client of its own for each subscription, so that ending it stops nothing else.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    {
      MutexLock lock(eventsMu_);
      if (eventsStopped_) return Error::New("request aborted");
      eventsAbort_ = abort;
    }
    std::unique_ptr<EngineTransport> stream =
        transportFor(target_, std::chrono::milliseconds(0), abort);
    IdleCheck idle(
        timeouts_.eventsIdle, [this] { return ping(); }, abort);
    Error err = subscribe(*stream, *request, idle.reads(), onSubscribed, onEvent, onBadEvent);
    if (Error verdict = idle.verdict()) return verdict;
    return err;
  }

  void StopEvents() override {
    MutexLock lock(eventsMu_);
    eventsStopped_ = true;
    if (eventsAbort_) eventsAbort_->store(true);
  }

  std::string BaseUrl() const override { return target_.baseUrl; }

  Result<net::ResponsePtr> Get(const std::string& url) override {
    Result<net::HttpRequest> request = net::newRequest("GET", url);
    if (!request.ok()) return request.error();
    return requests_->send(*request);
  }

 private:
  Error subscribe(EngineTransport& stream, const net::HttpRequest& request,
                  std::atomic<uint64_t>& reads, const std::function<void()>& onSubscribed,
                  const std::function<void(const Event&)>& onEvent,
                  const std::function<void(const Error&)>& onBadEvent) {
    Result<net::ResponsePtr> resp = stream.send(request);
    if (!resp.ok()) return resp.error();
    net::HttpResponse& r = **resp;
    if (r.statusCode != 200) {
      LimitedRead body = r.body ? ReadLimited(*r.body, kMaxAnswer) : LimitedRead{};
      return apiError(r.statusCode, body.bytes);
    }
    onSubscribed();
    if (!r.body) return Error::New("event stream ended");
    ActivityReader body(*r.body, reads);
    Error err = readEvents(body, onEvent, onBadEvent);
    return err ? err : Error::New("event stream ended");
  }

  // Any answer at all shows a live engine.
  Error ping() {
    Result<net::ResponsePtr> resp = Get(BaseUrl() + "/_ping");
    if (!resp.ok()) return resp.error();
    LimitedRead body = (*resp)->body ? ReadLimited(*(*resp)->body, kMaxAnswer) : LimitedRead{};
    return body.error;
  }

  // The body of a 200 answer to GET kApi + path; any other status is the engine's error.
  Result<std::string> getOk(const std::string& path) {
    Result<net::ResponsePtr> resp = Get(BaseUrl() + kApi + path);
    if (!resp.ok()) return resp.error();
    net::HttpResponse& r = **resp;
    LimitedRead body = r.body ? ReadLimited(*r.body, kMaxAnswer) : LimitedRead{};
    // A broken read is reported ahead of the status, so a partly received body is never passed on
    // as an answer or as the engine's message.
    if (body.error) return body.error;
    if (r.statusCode != 200) return apiError(r.statusCode, body.bytes);
    // The explicit move matters: bytes is a member of body, so a plain return would copy the whole
    // answer.
    return std::move(body.bytes);
  }

  const Target target_;
  const EngineTimeouts timeouts_;
  const std::unique_ptr<EngineTransport> requests_;

  Mutex eventsMu_;
  bool eventsStopped_ GUARDED_BY(eventsMu_) = false;
  std::shared_ptr<std::atomic<bool>> eventsAbort_ GUARDED_BY(eventsMu_);  // the subscription's
};

}  // namespace

Result<std::shared_ptr<EngineClient>> newEngineClient(const std::string& endpoint) {
  return newTimedEngineClient(endpoint, EngineTimeouts{});
}

Result<std::shared_ptr<EngineClient>> newTimedEngineClient(const std::string& endpoint,
                                                           EngineTimeouts timeouts) {
  Result<Target> target = targetOf(endpoint);
  if (!target.ok()) return target.error();
  return std::shared_ptr<EngineClient>(
      std::make_shared<HttpEngineClient>(std::move(*target), timeouts));
}

}  // namespace wdl::docker
