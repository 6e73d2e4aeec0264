// HTTP messages as the agent's code sees them, independent of the transport library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"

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

// A response handed to a caller. The caller owns it and must read (or drop) and close the body.
struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason phrase: "404 Not Found"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::unique_ptr<Reader> body;  // null when the response has no body
};
using ResponsePtr = std::unique_ptr<HttpResponse>;

}  // namespace wdl::net
