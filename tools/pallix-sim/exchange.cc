/*
 * Helpers around requests and responses: header lookup that ignores case, date formatting, and
 * builders that fill a Response with text, JSON or no body. Both header lookups compare names
 * through iequals, and jsonResponse serializes through dumpJson, so invalid UTF-8 in a value does
 * not make it throw.
 */
#include "exchange.h"

#include <cctype>
#include <ctime>

namespace wdl::sim {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values other than EOF, which a
    // plain char above 0x7F can give.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Tells an absent header from one sent with an empty value, which header() returns alike.
bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

Response textResponse(unsigned status, std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return Response{status, "", "text/plain; charset=utf-8", std::move(text), {}, {}};
}

Response jsonResponse(unsigned status, const Json& body) {
  return Response{status, "", "application/json", dumpJson(body), {}, {}};
}

Response emptyResponse(unsigned status) { return Response{status, "", "", "", {}, {}}; }

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace wdl::sim
