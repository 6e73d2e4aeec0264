// The value a PUT to the local API carries.
#pragma once

#include <string>

#include "base/error.h"
#include "net/http_server.h"

namespace wdl::localapi {

// Local request bodies are read up to this many bytes; the rest is ignored.
inline constexpr size_t kPayloadLimit = 1048576;

// The body as text; with the content type exactly "application/json", the string member
// "payload" of the JSON object in the body ("payload parameter missing" without one, the JSON
// error for a body that does not parse). A read error is returned as such.
Result<std::string> readPayload(net::ServerRequest& request);

}  // namespace wdl::localapi
