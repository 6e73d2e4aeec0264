/*
 * Speaks the engine's HTTP API: an endpoint string becomes a base URL plus an optional socket
 * path, and each call becomes a GET below them. The one-shot queries go through getOk, which reads
 * the whole answer and turns a non-200 status into an error, and then to a decoder. MonitorEvents
 * instead keeps its response open and feeds the body to readEvents on a second HTTP client, which
 * alone carries the abort flag that StopEvents sets.
 */
#include "docker/engine_client.h"

#include <atomic>
#include <chrono>

#include "base/escape.h"
#include "base/io.h"
#include "docker/event_stream.h"
#include "net/http_client.h"
#include "net/url.h"

namespace wdl::docker {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// Engine answers are read whole; a bound keeps a confused peer from filling the memory.
constexpr size_t kMaxAnswer = 64 << 20;
constexpr const char* kApi = "/v1.15";

// Where the requests go: the base URL, and the socket file for a unix endpoint.
struct Target {
  std::string baseUrl;
  std::string socketPath;
};

Result<Target> targetOf(const std::string& endpoint) {
  std::string text = endpoint.find("://") == std::string::npos ? "tcp://" + endpoint : endpoint;
  Result<net::Url> url = net::parseUrl(text);
  if (!url.ok()) return url.error();
  if (url->scheme == "unix") {
    if (url->path.empty()) return Error::New("invalid endpoint: " + endpoint);
    // The host here only completes the URL; the connection is directed by the socket path.
    return Target{"http://unix.sock", url->path};
  }
  if ((url->scheme == "tcp" || url->scheme == "http") && !url->host.empty()) {
    return Target{"http://" + url->host, ""};
  }
  return Error::New("invalid endpoint: " + endpoint);
}

net::HttpClientOptions clientOptions(const Target& target,
                                     std::shared_ptr<std::atomic<bool>> abort = nullptr) {
  net::HttpClientOptions o;
  o.proxyFromEnvironment = false;  // the engine is local, never behind the platform's proxy
  o.followRedirects = false;
  o.connectTimeout = kConnectTimeout;
  o.unixSocketPath = target.socketPath;
  // Null for the ordinary client, so the flag for the event stream cannot cut short a query.
  o.abort = std::move(abort);
  return o;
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

class HttpEngineClient : public EngineClient {
 public:
  explicit HttpEngineClient(Target target)
      : target_(std::move(target)),
        http_(clientOptions(target_)),
        abortEvents_(std::make_shared<std::atomic<bool>>(false)),
        eventsHttp_(clientOptions(target_, abortEvents_)) {}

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
    Result<net::ResponsePtr> resp = eventsHttp_.send(*request);
    if (!resp.ok()) return resp.error();
    net::HttpResponse& r = **resp;
    // A refusal is reported before onSubscribed runs, so the caller never takes a refused stream
    // for a live one.
    if (r.statusCode != 200) {
      LimitedRead body = r.body ? ReadLimited(*r.body, kMaxAnswer) : LimitedRead{};
      return apiError(r.statusCode, body.bytes);
    }
    // Must come before the first read of the body: work done in this callback is finished before
    // any event is delivered.
    onSubscribed();
    if (!r.body) return Error::New("event stream ended");
    Error err = readEvents(*r.body, onEvent, onBadEvent);
    // readEvents returns no error for a clean end; it is turned into one here because callers are
    // promised a reason each time.
    return err ? err : Error::New("event stream ended");
  }

  // Nothing resets the flag, so a client whose events were stopped cannot be used to subscribe
  // again.
  void StopEvents() override { abortEvents_->store(true); }

  std::string BaseUrl() const override { return target_.baseUrl; }

  // The status is not checked here: a 404 comes back as a response, and the caller has to look at
  // statusCode.
  Result<net::ResponsePtr> Get(const std::string& url) override {
    Result<net::HttpRequest> request = net::newRequest("GET", url);
    if (!request.ok()) return request.error();
    return http_.send(*request);
  }

 private:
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

  // Declaration order is initialisation order: target_ has to precede both clients and
  // abortEvents_ has to precede eventsHttp_, since their options are built from them.
  const Target target_;
  net::HttpClient http_;
  const std::shared_ptr<std::atomic<bool>> abortEvents_;
  net::HttpClient eventsHttp_;  // its own client, so stopping the stream stops nothing else
};

}  // namespace

// Only the endpoint's form is checked and no request is sent, so an unreachable engine shows up at
// the first call.
Result<std::shared_ptr<EngineClient>> newEngineClient(const std::string& endpoint) {
  Result<Target> target = targetOf(endpoint);
  if (!target.ok()) return target.error();
  return std::shared_ptr<EngineClient>(std::make_shared<HttpEngineClient>(std::move(*target)));
}

}  // namespace wdl::docker
