// A response writer and request for calling local API handlers without a server.
#pragma once

#include <string>

#include "base/io.h"
#include "net/http_server.h"

namespace wdl::testing {

class RecordedResponse : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Error write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return Error();
  }
  Error flush() override { return Error(); }

  int status = 0;
  net::Headers headers;
  std::string body;
};

// A request for method and target with the body given.
struct FakeRequest {
  FakeRequest(std::string method, std::string target, std::string body = "",
              std::string contentType = "")
      : reader(std::move(body)) {
    request.method = std::move(method);
    request.target = std::move(target);
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.rawQuery = request.target.substr(q + 1);
    if (!contentType.empty()) request.headers.set("Content-Type", std::move(contentType));
    request.body = &reader;
    request.hasBody = true;
  }
  StringReader reader;
  net::ServerRequest request;
};

}  // namespace wdl::testing
