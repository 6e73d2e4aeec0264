// Form escaping (application/x-www-form-urlencoded) appended in place: the byte rules of
// queryEscape (base/escape.h), table-driven and without a temporary string, because an audit
// request body carries up to 1 MiB of detail and is escaped again on every attempt.
#pragma once

#include <string>
#include <string_view>

namespace wdl::audit {

// Appends s to out with A-Z a-z 0-9 - _ . ~ kept, space as '+', every other byte as %XX
// (upper-case hex).
void appendFormEscaped(std::string& out, std::string_view s);

}  // namespace wdl::audit
