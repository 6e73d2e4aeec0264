// The request helpers of the API client: hiding credentials in request dumps, buffering response
// bodies, and the log lines of one exchange.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "net/http.h"
#include "pxclient/instance.h"

namespace wdl::pxclient {

// Response bodies read for logging, recording and decoding are cut at this many bytes.
inline constexpr size_t kBodyLimit = 1048576;

// Receives one formatted log line (or block of lines) per call.
using LogSink = std::function<void(const std::string&)>;

// A request dump fit for logs and recordings: every Authorization line becomes
// "Authorization: Bearer <hidden>" and the value of a client_secret form field "<hidden>".
std::string hideCredentials(std::string dump);

// A response body fit for a recording: the value of every "access_token" member is "<hidden>".
std::string hideAccessToken(std::string body);

// Reads at most kBodyLimit bytes of the body and puts them back as the response's body, so the
// caller still reads them (cut at the limit). Empty without a body; a read error is returned.
Result<std::string> readBody(net::HttpResponse& resp);

// Logs one exchange: the transport error, a missing response, a redirect, a failure status (with
// the body, decompressed when gzip, and in debug mode the request and response dumps), or in debug
// mode the status of any other reply. `dump` is the request dump with credentials hidden.
void logRequest(const LogSink& sink, bool debug, const Error& err, const net::HttpRequest& req,
                const std::string& dump, net::HttpResponse* resp);

// The instance from the body of a reply to "/api/session/instance": a JSON object with a "self"
// link. Fails with "Error reading/decoding findSelf response: %s" or "Cannot find self href in
// response: %s".
Result<Instance> decodeSelf(std::string_view body);

}  // namespace wdl::pxclient
