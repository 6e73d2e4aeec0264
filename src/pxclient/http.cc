#include "pxclient/http.h"

#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "net/gzip.h"
#include "net/http_date.h"
#include "pxclient/client_impl.h"

namespace wdl::pxclient {

std::string hideCredentials(std::string dump) {
  static const RE2 noAuthHeader("(?im)^Authorization:.*$");
  static const RE2 clientSecret("(client_secret=)[^&\\s]*");
  RE2::GlobalReplace(&dump, noAuthHeader, "Authorization: Bearer <hidden>");
  RE2::GlobalReplace(&dump, clientSecret, "\\1<hidden>");
  return dump;
}

std::string hideAccessToken(std::string body) {
  static const RE2 accessToken(R"re(("access_token"\s*:\s*")(?:[^"\\]|\\.)*")re");
  RE2::GlobalReplace(&body, accessToken, "\\1<hidden>\"");
  return body;
}

Result<std::string> readBody(net::HttpResponse& resp) {
  if (!resp.body) return std::string();
  LimitedRead r = ReadLimited(*resp.body, kBodyLimit);
  if (r.error) return r.error;
  resp.body = std::make_unique<StringReader>(r.bytes);
  return std::move(r.bytes);
}

namespace {

// The body text for the log of a failed request; it stays readable for the caller.
std::string bodyForLog(net::HttpResponse& resp) {
  Result<std::string> raw = readBody(resp);
  if (!raw.ok()) return gofmt::sprintf("Error reading body: %s", raw.error());
  if (resp.headers.get("Content-Encoding") != "gzip") return *raw;
  Result<std::string> text = net::gunzipLimited(*raw, kBodyLimit);
  if (!text.ok()) return gofmt::sprintf("Error reading body: %s", text.error());
  return *text;
}

}  // namespace

void logRequest(const LogSink& sink, bool debug, const Error& err, const net::HttpRequest& req,
                const std::string& dump, net::HttpResponse* resp) {
  const std::string& method = req.method;
  const std::string& path = req.url.path;
  if (err) {
    sink(gofmt::sprintf("HTTP %s error '%s': %s", method, path, err));
    return;
  }
  if (!resp) {
    sink(gofmt::sprintf("HTTP %s error '%s': nil response ??", method, path));
    return;
  }
  int code = resp->statusCode;
  if (code == 301 || code == 302) {
    sink(gofmt::sprintf("HTTP %s redirect to %s", method, resp->headers.get("Location")));
    return;
  }
  if (code >= 400) {
    sink(gofmt::sprintf("HTTP %s %s returned %s", method, path, resp->status));
    std::string body = bodyForLog(*resp);
    if (debug) {
      sink(gofmt::sprintf("===== REQUEST =====\n%s\n", dump));
      sink(gofmt::sprintf("===== RESPONSE =====\n%s%s\n", net::dumpResponseHead(*resp), body));
    } else {
      sink(gofmt::sprintf("HTTP %s %s response body: %s\n", method, path, body));
    }
    return;
  }
  if (debug) sink(gofmt::sprintf("HTTP %s %s -> %s\n", method, path, resp->status));
}

// ---- requests of the client --------------------------------------------------------------------

std::string client::makeURL(const std::string& uri) {
  std::string path = uri.empty() || uri[0] != '/' ? "/" + uri : uri;
  return "https://" + httpServer() + path;
}

void client::setHeaders(net::Headers& headers) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = authToken_;
  }
  if (!token.empty()) headers.set("Authorization", "Bearer " + token);
  if (!account_.empty()) headers.set("X-Account", account_);
  headers.set("X-API-VERSION", "1.5");
  headers.set("User-Agent", gofmt::sprintf("Wendrelmo/%s", wdVersion_));
}

void client::writeRecord(const std::string& record) {
  std::shared_ptr<Writer> recorder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recorder = recorder_;
  }
  // One write per record, so records of concurrent requests never interleave. A recording that
  // cannot be written only loses that record.
  if (recorder) (void)recorder->write(record);
}

Result<ResponsePtr> client::Get(const std::string& uri) {
  Result<net::HttpRequest> req = net::newRequest("GET", makeURL(uri));
  if (!req.ok()) return req.error();
  setHeaders(req->headers);
  std::string dump = hideCredentials(net::dumpRequestOut(*req));
  Result<ResponsePtr> resp = cl_->send(*req);
  writeRecord(gofmt::sprintf("{ \"GET\", \"%s\", \"\", %q }", uri, dump));
  logRequest([this](const std::string& line) { log_.print(line); }, debugOn(), resp.error(), *req,
             dump, resp.ok() ? resp->get() : nullptr);
  return resp;
}

client::Posted client::post(const std::string& url, const std::string& bodyType,
                            const std::string& body, LogTo logTo) {
  Result<net::HttpRequest> req = net::newRequest("POST", url, body);
  if (!req.ok()) return {req.error()};
  setHeaders(req->headers);
  req->headers.set("Content-Type", bodyType);
  std::string dump = hideCredentials(net::dumpRequestOut(*req));
  Posted out{Error()};
  out.response = cl_->send(*req, &out.timedOut);

  bool recording;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recording = recorder_ != nullptr;
  }
  if (recording) {
    std::string respBody;
    if (out.response.ok()) {
      Result<std::string> b = readBody(**out.response);
      if (b.ok()) respBody = *b;
    }
    writeRecord(
        gofmt::sprintf("{ \"POST\", \"%s\", %q, %q }", url, dump, hideAccessToken(respBody)));
  }

  bool debug = debugOn();
  LogSink sink;
  if (logTo == LogTo::StandardLog) {
    sink = [this](const std::string& line) { log_.print(line); };
  } else if (debug) {
    sink = [this](const std::string& line) {
      (void)console_->write(!line.empty() && line.back() == '\n' ? line : line + "\n");
    };
  }
  if (sink) {
    logRequest(sink, debug, out.response.error(), *req, dump,
               out.response.ok() ? out.response->get() : nullptr);
  }
  return out;
}

Result<ResponsePtr> client::Post(const std::string& uri, const std::string& bodyType,
                                 const std::string& body) {
  return std::move(post(makeURL(uri), bodyType, body, LogTo::StandardLog).response);
}

Result<ResponsePtr> client::PostNolog(const std::string& uri, const std::string& bodyType,
                                      const std::string& body) {
  return std::move(post(makeURL(uri), bodyType, body, LogTo::ConsoleInDebug).response);
}

Result<ResponsePtr> client::PostMetrova(const std::string& uri, const std::string& bodyType,
                                        const std::string& body) {
  std::string path = uri.empty() || uri[0] != '/' ? "/" + uri : uri;
  return std::move(
      post("https://" + MetrovaHostname() + path, bodyType, body, LogTo::ConsoleInDebug).response);
}

Result<Instance> decodeSelf(std::string_view body) {
  Result<Json> j = parseJson(body);
  if (!j.ok()) {
    return Error::New(gofmt::sprintf("Error reading/decoding findSelf response: %s", j.error()));
  }
  if (!j->is_object()) {
    return Error::New(
        gofmt::sprintf("Error reading/decoding findSelf response: %s",
                       gofmt::sprintf("the instance is a JSON %s, not an object", j->type_name())));
  }
  Instance instance(std::move(j).value());
  if (instance.Href().empty()) {
    return Error::New(gofmt::sprintf("Cannot find self href in response: %s", body));
  }
  return instance;
}

Result<Instance> client::Self() {
  Result<ResponsePtr> got = Get("/api/session/instance");
  if (!got.ok()) return Error::New(gofmt::sprintf("Error finding self href: %s", got.error()));
  net::HttpResponse& resp = **got;
  if (resp.statusCode != 200) {
    return Error::New(gofmt::sprintf("Finding self href failed: %s", resp.status));
  }
  LimitedRead body = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  if (body.error) {
    return Error::New(gofmt::sprintf("Error reading/decoding findSelf response: %s", body.error));
  }
  return decodeSelf(body.bytes);
}

void client::checkTimeOffset(const net::HttpResponse& resp, Clock::WallTime t0) {
  std::optional<Clock::WallTime> server = net::parseHttpDate(resp.headers.get("Date"));
  if (!server) return;
  double delta = std::chrono::duration<double>(clock_.wallNow() - *server).count();
  if (debugOn()) log_.printf("Time skew: local time - Pallix time = %.1f secs\n", delta);
  // Slow against the reply's arrival, or fast against the moment the request left.
  if (delta < -300 || t0 - *server > std::chrono::seconds(300)) {
    log_.print("*** Large time skew may cause problems! ***");
  }
}

}  // namespace wdl::pxclient
