// The local interface's secret: made when the listener starts, published to local tools in the
// secret file beside the port, and asked of every caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_server.h"
#include "os/os.h"

namespace wdl::localapi {

inline constexpr const char* kSecretHeader = "X-WDL-Secret";
// Local monitoring plugins post here without the secret. Compared with the raw request path, the
// same path the local router matches.
inline constexpr std::string_view kCollectdPrefix = "/wdl/metrova/collectd";

// 24 hex digits from 12 random bytes of the system's generator.
Result<std::string> newSecret();

// Whether the request carries `secret` in the secret header, compared in a time that does not
// depend on where they differ. The refusal is a 401 that says what was wrong: the header missing
// or incorrect.
std::optional<net::Refusal> checkSecret(const net::ServerRequest& request,
                                        const std::string& secret);

// The secret file's text: "PX_WDL_PORT=<port>\nPX_WDL_SECRET=<secret>\n".
std::string secretFileText(int port, const std::string& secret);

// Creates `dir` (0755, with parents) and writes the secret file in it atomically, readable by
// the owner alone. Logs every outcome; the secret itself only by its first five characters.
void writeSecretFile(os::Os& os, const std::string& dir, const std::string& path, int port,
                     const std::string& secret);

}  // namespace wdl::localapi
