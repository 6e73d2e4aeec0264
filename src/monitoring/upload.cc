/*
 * Posts a body through the client and turns the outcome, reply or transport error, into a pair of
 * status and text. Debug lines are written around the request whatever happened before, while the
 * ordinary log lines depend on the result remembered from the previous call. The mutex covers just
 * that comparison and update, not the post, the reading of the body or the logging, so a slow
 * request does not hold up another call.
 */
#include "monitoring/upload.h"

#include "base/io.h"
#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::monitoring {

namespace {

constexpr size_t kMaxBody = 1048576;
constexpr size_t kLoggedBody = 2048;

// The search resumes behind the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty, since an empty one matches everywhere and the loop would not
// end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

printf_format::Value responseForDebug(const net::HttpResponse* r) {
  if (!r) return printf_format::Value::Pointer(printf_format::Value());
  std::map<std::string, std::vector<std::string>> byName;
  // Repeated fields gather in one list in their stored order. The map compares names exactly, so
  // "Via" and "via" stay apart.
  for (const auto& [name, value] : r->headers.all()) byName[name].push_back(value);
  return printf_format::Value::Pointer(
      printf_format::Value::Struct("http.Response", {{"Status", r->status},
                                                     {"StatusCode", r->statusCode},
                                                     {"Proto", r->proto},
                                                     {"Header", printf_format::Value(byName)}}));
}

}  // namespace

MetrovaUploader::MetrovaUploader(std::shared_ptr<pxclient::Client> client,
                                 std::function<std::string()> hostForLog,
                                 std::function<bool()> debug)
    : client_(std::move(client)), hostForLog_(std::move(hostForLog)), debug_(std::move(debug)) {}

std::pair<int, std::string> MetrovaUploader::postMetrovaCollectd(const std::string& uri,
                                                                 const std::string& contentType,
                                                                 const std::string& body) {
  // Asked once per call, so the request and response lines appear together or not at all, even if
  // the setting changes during the post.
  const bool debug = debug_ && debug_();
  if (debug) logf("Metrova request %s -- %s", uri, replaceAll(body, "\n", " || "));
  Result<pxclient::ResponsePtr> response = client_->PostMetrova(uri, contentType, body);
  if (debug) {
    logf("Metrova response: %#v %#v\n", responseForDebug(response.ok() ? response->get() : nullptr),
         response.error());
  }
  if (!response.ok()) {
    bool first;
    {
      MutexLock lock(mu_);
      first = !lastMetrovaGotErr_;
      lastMetrovaGotErr_ = true;
      lastMetrovaStatusCode_ = 0;
    }
    if (first) {
      logf("Metrova error for https://%s%s: %s", hostForLog_(), uri, response.error());
    }
    return {500, response.error().message()};
  }
  pxclient::ResponsePtr r = std::move(response).value();
  std::string received;
  if (r->body) {
    received = ReadLimited(*r->body, kMaxBody).bytes;
    r->body.reset();  // closes it
  }
  bool changed;
  {
    MutexLock lock(mu_);
    // For the results 200, 200, error, error, 200, the second 200 and the second error stay
    // silent; the last 200 is logged because an error came before it.
    changed = lastMetrovaGotErr_ || lastMetrovaStatusCode_ != r->statusCode;
    lastMetrovaGotErr_ = false;
    lastMetrovaStatusCode_ = r->statusCode;
  }
  if (changed) {
    // Only the logged text is cut to 2048 bytes; the caller gets all that was read.
    logf("Metrova returned %d for https://%s%s -- %s", r->statusCode, hostForLog_(), uri,
         std::string_view(received).substr(0, kLoggedBody));
  }
  return {r->statusCode, received};
}

}  // namespace wdl::monitoring
