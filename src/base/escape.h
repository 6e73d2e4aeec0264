// URL escaping with the exact byte rules of the platform's peers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl {

// Query-component escaping: unreserved bytes (A-Z a-z 0-9 - _ . ~) stay, space becomes '+',
// everything else %XX with upper-case hex. Also used for form bodies.
std::string queryEscape(std::string_view s);
// queryEscape appended to out in place: table-driven and without a temporary string, for request
// bodies that carry megabytes and are escaped again on every attempt.
void appendQueryEscaped(std::string& out, std::string_view s);
// Path-segment escaping: unreserved bytes and "$&+:=@" stay, everything else (space, '/', ';',
// ',', '?' included) becomes %XX.
std::string pathEscape(std::string_view s);
// Inverse of queryEscape ('+' is a space); fails on a malformed %XX.
Result<std::string> queryUnescape(std::string_view s);
// Inverse of pathEscape ('+' stays); fails on a malformed %XX.
Result<std::string> pathUnescape(std::string_view s);

}  // namespace wdl
