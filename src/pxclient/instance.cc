/*
 * Looks up values in the decoded JSON of an instance and checks the type at each step before using
 * it. Plain members go through stringAt, lists of objects through pairs, and both Href and CloudID
 * start from the map that Links builds. Nothing is cached: each call walks the JSON again and
 * returns its own copy.
 */
#include "pxclient/instance.h"

#include <charconv>

namespace wdl::pxclient {

namespace {

std::string stringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// key -> value over the list at `listKey`, from elements that are objects holding strings at both
// `keyField` and `valueField`.
std::map<std::string, std::string> pairs(const Json& obj, const char* listKey, const char* keyField,
                                         const char* valueField) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  auto list = obj.find(listKey);
  if (list == obj.end() || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto k = e.find(keyField);
    auto v = e.find(valueField);
    if (k == e.end() || v == e.end() || !k->is_string() || !v->is_string()) continue;
    // Assignment through the index lets a later element replace an earlier one with the same key;
    // an emplace would keep the first.
    out[k->get<std::string>()] = v->get<std::string>();
  }
  return out;
}

// A decimal integer with an optional sign and nothing else; 0 for anything else or an overflow.
int64_t parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Turns away empty text, a lone sign and a second sign, as in "+-5".
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  // The negative range reaches one further: a magnitude of 9223372036854775808 is accepted after
  // "-" but reads as 0 without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return 0;
  // Negated while still unsigned, where wrapping is defined; for a magnitude of 2^63, negating the
  // signed value would overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

int64_t Instance::CloudID() const {
  // Kept in a local because href and the view passed to parseDecimal point into this map.
  auto links = Links();
  auto cloud = links.find("cloud");
  if (cloud == links.end()) return 0;
  const std::string& href = cloud->second;
  // For "/api/clouds/6" the last slash is at index 11 and "6" is parsed, giving 6. A trailing
  // slash leaves empty text, hence 0.
  size_t slash = href.rfind('/');
  return parseDecimal(slash == std::string::npos ? href : std::string_view(href).substr(slash + 1));
}

Json Instance::CloudSpecificAttributes() const {
  if (obj_.is_object()) {
    auto it = obj_.find("cloud_specific_attributes");
    if (it != obj_.end() && it->is_object()) return *it;
  }
  return Json::object();
}

std::string Instance::Href() const {
  auto links = Links();
  auto self = links.find("self");
  return self == links.end() ? "" : self->second;
}

std::map<std::string, std::string> Instance::Inputs() const {
  return pairs(obj_, "inputs", "name", "value");
}

std::map<std::string, std::string> Instance::Links() const {
  return pairs(obj_, "links", "rel", "href");
}

std::string Instance::MonitoringID() const { return stringAt(obj_, "monitoring_id"); }

std::string Instance::MonitoringServer() const {
  return stringAt(obj_, "monitoring_collector_http");
}

std::string Instance::State() const { return stringAt(obj_, "state"); }

}  // namespace wdl::pxclient
