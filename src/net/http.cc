/*
 * Keeps header fields in a list, builds requests from a method, URL and body, and converts parts
 * of HTTP messages to and from text. Field names are compared without regard to ASCII case, but
 * their spelling and order are kept, and the dump functions print them that way. Requests and
 * response heads are written out, and status lines are read in. A URL or status line that cannot
 * be parsed comes back as an error.
 */
#include "net/http.h"

#include <algorithm>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl::net {

namespace {

bool methodHasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}
}  // namespace

// Only the first character keeps its case: "POST" gives "Post", and "get" stays "get".
std::string methodOp(std::string_view method) {
  std::string op = lowerAscii(method);
  if (!op.empty()) op[0] = method[0];
  return op;
}

// Drops every field of that name before appending, so one remains, now at the end of the list. The
// removal must come before `name` is moved from.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Kept fields stay in order but are moved while the comparison runs, so `name` must not point into
// the list itself.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFoldAscii(f.first, name); }),
                fields_.end());
}

// The first match wins when a name was added more than once. An absent field and an empty one look
// the same here; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFoldAscii(f.first, name); });
}

Result<HttpRequest> newRequest(std::string method, std::string_view url, std::string body) {
  Result<Url> parsed = parseUrl(url);
  if (!parsed.ok()) return parsed.error();
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(parsed).value();
  req.body = std::move(body);
  return req;
}

std::string requestLabel(const HttpRequest& request) {
  // The password is masked in a copy, so the request itself still carries the real one.
  Url url = request.url;
  if (url.hasPassword) url.password = "***";
  return methodOp(request.method) + " \"" + url.toString() + "\"";
}

std::string dumpRequestOut(const HttpRequest& request) {
  std::string out = request.method + " " + request.url.requestUri() + " HTTP/1.1\r\n";
  out += "Host: " + request.url.host + "\r\n";
  for (const auto& [k, v] : request.headers.all()) out += k + ": " + v + "\r\n";
  // An empty POST still states "Content-Length: 0", while a GET without a body has no such line.
  if (methodHasBody(request.method) || !request.body.empty()) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

// `status` must hold code and reason together, as parseStatusLine returns them, because the code
// is not printed separately.
std::string dumpResponseHead(const HttpResponse& response) {
  std::string out = response.proto + " " + response.status + "\r\n";
  for (const auto& [k, v] : response.headers.all()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", code 404 and status "404 Not Found".
Result<StatusLine> parseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, 5) != "HTTP/") {
    return Error::New(printf_format::sprintf("malformed HTTP response %q", line));
  }
  StatusLine out;
  out.proto = std::string(line.substr(0, space));
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // Without a reason phrase find() returns npos and the whole rest is taken as the code, so
  // "HTTP/1.1 200" is accepted.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::New(printf_format::sprintf("malformed HTTP status code %q", code));
  }
  // Exactly three digits were checked above, so the result lies between 0 and 999.
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.status = std::string(status);
  return out;
}

}  // namespace wdl::net
