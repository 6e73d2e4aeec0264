// The requests of the API client: URLs, headers, the request recording and the log of each call.
#include "base/printf_format.h"
#include "net/http_date.h"
#include "pxclient/client_impl.h"
#include "pxclient/http.h"

namespace wdl::pxclient {

// The host is asked for on each call. An empty uri yields just "/", since emptiness is tested
// before uri[0] is read.
std::string ClientImpl::makeURL(const std::string& uri) {
  std::string path = uri.empty() || uri[0] != '/' ? "/" + uri : uri;
  return "https://" + httpServer() + path;
}

void ClientImpl::setHeaders(net::Headers& headers) {
  std::string token;
  {
    MutexLock lock(mu_);
    token = authToken_;
  }
  if (!token.empty()) headers.set("Authorization", "Bearer " + token);
  if (!account_.empty()) headers.set("X-Account", account_);
  headers.set("X-API-VERSION", "1.5");
  headers.set("User-Agent", printf_format::sprintf("Wendrelmo/%s", wdVersion_));
}

void ClientImpl::writeRecord(const std::string& record) {
  std::shared_ptr<Writer> recorder;
  {
    MutexLock lock(mu_);
    recorder = recorder_;
  }
  // One write per record, so records of concurrent requests never interleave. A recording that
  // cannot be written only loses that record.
  if (recorder) (void)recorder->write(record);  // loses only this record
}

Result<ResponsePtr> ClientImpl::Get(const std::string& uri) {
  Result<net::HttpRequest> req = net::newRequest("GET", makeURL(uri));
  if (!req.ok()) return req.error();
  setHeaders(req->headers);
  std::string dump = hideCredentials(net::dumpRequestOut(*req));
  Result<ResponsePtr> resp = cl_->send(*req);
  writeRecord(printf_format::sprintf("{ \"GET\", \"%s\", \"\", %q }", uri, dump));
  logRequest([this](const std::string& line) { log_.print(line); }, debugOn(), resp.error(), *req,
             dump, resp.ok() ? resp->get() : nullptr);
  return resp;
}

Result<ResponsePtr> ClientImpl::post(const std::string& url, const std::string& bodyType,
                                     const std::string& body, LogTo logTo) {
  Result<net::HttpRequest> req = net::newRequest("POST", url, body);
  if (!req.ok()) return req.error();
  setHeaders(req->headers);
  req->headers.set("Content-Type", bodyType);
  Result<ResponsePtr> response = cl_->send(*req);

  bool recording;
  {
    MutexLock lock(mu_);
    recording = recorder_ != nullptr;
  }
  bool debug = debugOn();
  // The request as sent (sending leaves it as it was), for the recording and the debug log only:
  // made just for them, it is no extra copy of every body (an audit upload's is some 100 KB).
  std::string dump;
  if (recording || debug) dump = hideCredentials(net::dumpRequestOut(*req));
  if (recording) {
    std::string respBody;
    if (response.ok()) {
      Result<std::string> b = readBody(**response);
      if (b.ok()) respBody = *b;
    }
    writeRecord(printf_format::sprintf("{ \"POST\", \"%s\", %q, %q }", url, dump,
                                       hideAccessToken(respBody)));
  }

  LogSink sink;
  if (logTo == LogTo::StandardLog) {
    sink = [this](const std::string& line) { log_.print(line); };
  } else if (debug) {
    sink = [this](const std::string& line) {
      (void)console_->write(line.ends_with('\n') ? line : line + "\n");  // debug only: no retry
    };
  }
  if (sink) {
    logRequest(sink, debug, response.error(), *req, dump,
               response.ok() ? response->get() : nullptr);
  }
  return response;
}

Result<ResponsePtr> ClientImpl::Post(const std::string& uri, const std::string& bodyType,
                                     const std::string& body) {
  return post(makeURL(uri), bodyType, body, LogTo::StandardLog);
}

Result<ResponsePtr> ClientImpl::PostNolog(const std::string& uri, const std::string& bodyType,
                                          const std::string& body) {
  return post(makeURL(uri), bodyType, body, LogTo::ConsoleInDebug);
}

Result<ResponsePtr> ClientImpl::PostMetrova(const std::string& uri, const std::string& bodyType,
                                            const std::string& body) {
  // Same slash rule as makeURL, which cannot serve here because it puts httpServer() in front.
  std::string path = uri.empty() || uri[0] != '/' ? "/" + uri : uri;
  return post("https://" + MetrovaHostname() + path, bodyType, body, LogTo::ConsoleInDebug);
}

Result<Instance> ClientImpl::Self() {
  Result<ResponsePtr> got = Get("/api/session/instance");
  if (!got.ok())
    return Error::New(printf_format::sprintf("Error finding self href: %s", got.error()));
  net::HttpResponse& resp = **got;
  if (resp.statusCode != 200) {
    return Error::New(printf_format::sprintf("Finding self href failed: %s", resp.status));
  }
  LimitedRead body = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  if (body.error) {
    return Error::New(
        printf_format::sprintf("Error reading/decoding findSelf response: %s", body.error));
  }
  return decodeSelf(body.bytes);
}

void ClientImpl::checkTimeOffset(const net::HttpResponse& resp, Clock::WallTime t0) {
  std::optional<Clock::WallTime> server = net::parseHttpDate(resp.headers.get("Date"));
  if (!server) return;
  // Includes the reply's travel time, so a large positive delta alone proves no skew. With a local
  // clock 200 s fast and a reply arriving 150 s after its Date, delta is 350, yet t0 - *server is
  // at most 200 and no warning follows.
  double delta = std::chrono::duration<double>(clock_.wallNow() - *server).count();
  if (debugOn()) log_.printf("Time skew: local time - Pallix time = %.1f secs\n", delta);
  // Slow against the reply's arrival, or fast against the moment the request left.
  if (delta < -300 || t0 - *server > std::chrono::seconds(300)) {
    log_.print("*** Large time skew may cause problems! ***");
  }
}

}  // namespace wdl::pxclient
