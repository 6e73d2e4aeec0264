// Form values of local requests, as HTML forms and query strings send them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace wdl::localapi {

using FormValues = std::map<std::string, std::vector<std::string>>;

// "a=1&b=2&a=3" by name, values in order; pairs whose escapes are malformed are left out.
FormValues parseQuery(std::string_view rawQuery);

// The first value of `name`: from an "application/x-www-form-urlencoded" body of a POST, PUT or
// PATCH first (read once, at most 1 MiB), else from the query. Nothing when neither has it.
// Reads the body: call it before anything else reads it.
std::optional<std::string> formValue(net::ServerRequest& request, const std::string& name);

}  // namespace wdl::localapi
