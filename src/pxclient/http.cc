#include "pxclient/http.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/printf_format.h"
#include "net/gzip.h"
#include "net/http_date.h"

namespace wdl::pxclient {

// Works line by line and in any letter case for the header. The form value ends at "&" or white
// space, so "client_secret=abc&x=1" becomes "client_secret=<hidden>&x=1".
std::string hideCredentials(std::string dump) {
  static const RE2 noAuthHeader("(?im)^Authorization:.*$");
  static const RE2 clientSecret("(client_secret=)[^&\\s]*");
  RE2::GlobalReplace(&dump, noAuthHeader, "Authorization: Bearer <hidden>");
  RE2::GlobalReplace(&dump, clientSecret, "\\1<hidden>");
  return dump;
}

std::string hideAccessToken(std::string body) {
  // The value pattern steps over backslash escapes, so a token holding \" is masked up to its real
  // closing quote instead of leaving its tail visible.
  static const RE2 accessToken(R"re(("access_token"\s*:\s*")(?:[^"\\]|\\.)*")re");
  RE2::GlobalReplace(&body, accessToken, "\\1<hidden>\"");
  return body;
}

Result<std::string> readBody(net::HttpResponse& resp) {
  if (!resp.body) return std::string();
  LimitedRead r = ReadLimited(*resp.body, kBodyLimit);
  if (r.error) return r.error;
  // The new reader must be built before the return below moves r.bytes away.
  resp.body = std::make_unique<StringReader>(r.bytes);
  return std::move(r.bytes);
}

namespace {

// The body text for the log of a failed request; it stays readable for the caller.
std::string bodyForLog(net::HttpResponse& resp) {
  Result<std::string> raw = readBody(resp);
  if (!raw.ok()) return printf_format::sprintf("Error reading body: %s", raw.error());
  if (resp.headers.get("Content-Encoding") != "gzip") return *raw;
  Result<std::string> text = net::gunzipLimited(*raw, kBodyLimit);
  if (!text.ok()) return printf_format::sprintf("Error reading body: %s", text.error());
  return *text;
}

}  // namespace

void logRequest(const LogSink& sink, bool debug, const Error& err, const net::HttpRequest& req,
                const std::string& dump, net::HttpResponse* resp) {
  const std::string& method = req.method;
  const std::string& path = req.url.path;
  if (err) {
    sink(printf_format::sprintf("HTTP %s error '%s': %s", method, path, err));
    return;
  }
  if (!resp) {
    sink(printf_format::sprintf("HTTP %s error '%s': nil response ??", method, path));
    return;
  }
  int code = resp->statusCode;
  if (code == 301 || code == 302) {
    sink(printf_format::sprintf("HTTP %s redirect to %s", method, resp->headers.get("Location")));
    return;
  }
  if (code >= 400) {
    sink(printf_format::sprintf("HTTP %s %s returned %s", method, path, resp->status));
    std::string body = bodyForLog(*resp);
    if (debug) {
      sink(printf_format::sprintf("===== REQUEST =====\n%s\n", dump));
      sink(printf_format::sprintf("===== RESPONSE =====\n%s%s\n", net::dumpResponseHead(*resp),
                                  body));
    } else {
      sink(printf_format::sprintf("HTTP %s %s response body: %s\n", method, path, body));
    }
    return;
  }
  if (debug) sink(printf_format::sprintf("HTTP %s %s -> %s\n", method, path, resp->status));
}

Result<Instance> decodeSelf(std::string_view body) {
  Result<Json> j = parseJson(body);
  if (!j.ok()) {
    return Error::New(
        printf_format::sprintf("Error reading/decoding findSelf response: %s", j.error()));
  }
  if (!j->is_object()) {
    return Error::New(printf_format::sprintf(
        "Error reading/decoding findSelf response: %s",
        printf_format::sprintf("the instance is a JSON %s, not an object", j->type_name())));
  }
  Instance instance(std::move(j).value());
  if (instance.Href().empty()) {
    return Error::New(printf_format::sprintf("Cannot find self href in response: %s", body));
  }
  return instance;
}

}  // namespace wdl::pxclient
