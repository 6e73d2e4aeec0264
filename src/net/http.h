// HTTP messages as the agent's code sees them, independent of the transport library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "net/url.h"

namespace wdl::net {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  std::string get(std::string_view name) const;  // first value, empty when absent
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An outgoing request. The body is sent with its length known (no chunked encoding).
struct HttpRequest {
  std::string method = "GET";
  Url url;
  Headers headers;
  std::string body;
};

// "Get", "Post": how a failed request names its method (all but the first letter in lower case).
std::string methodOp(std::string_view method);

// A request for the method and URL text; fails with the URL's parse error.
Result<HttpRequest> newRequest(std::string method, std::string_view url, std::string body = "");

// How a failed request names itself in its error: `Get "https://host/path"` (a password in the URL
// written as ***).
std::string requestLabel(const HttpRequest& request);

// The request as it goes on the wire: request line, Host, the headers in order, Content-Length for
// methods that carry a body, a blank line, and the body. Lines end in CR LF.
std::string dumpRequestOut(const HttpRequest& request);

// A response handed to a caller. The caller owns it and must read (or drop) and close the body.
// Dropping the body reader closes it.
struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason phrase: "404 Not Found"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::unique_ptr<Reader> body;  // null when the response has no body
};
using ResponsePtr = std::unique_ptr<HttpResponse>;

// The status line and headers of a response, CR LF terminated, ending in the blank line.
std::string dumpResponseHead(const HttpResponse& response);

// An HTTP status line ("HTTP/1.1 404 Not Found"): protocol, code and the status text ("404 Not
// Found", or "404" when the reason phrase is missing). Fails on anything else.
struct StatusLine {
  std::string proto;
  int code = 0;
  std::string status;
};
Result<StatusLine> parseStatusLine(std::string_view line);

}  // namespace wdl::net
