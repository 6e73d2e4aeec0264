#include "tag/listing.h"

#include "base/json.h"
#include "base/printf_format.h"

namespace wdl::tag {

namespace {

Error shapeError(const std::string& where, const char* expected, const Json& got) {
  return Error::New(
      printf_format::sprintf("%s: expected %s, got %s", where, expected, got.type_name()));
}

// An optional string field of a reply record: absent and null read as empty.
Result<std::string> stringField(const Json& record, const char* key, const std::string& where) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string();
  if (!it->is_string()) return shapeError(where + "." + key, "a string", *it);
  return it->get<std::string>();
}

// An optional list field: absent and null read as an empty list.
Result<Json> listField(const Json& record, const char* key, const std::string& where) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return Json::array();
  if (!it->is_array()) return shapeError(where + "." + key, "an array", *it);
  return *it;
}

// True when the entry's links are exactly one "resource" link to href.
Result<bool> describes(const Json& entry, const std::string& where, const std::string& href) {
  auto links = listField(entry, "links", where);
  if (!links.ok()) return links.error();
  bool match = links->size() == 1;
  for (size_t i = 0; i < links->size(); ++i) {
    const Json& link = (*links)[i];
    std::string at = printf_format::sprintf("%s.links[%d]", where, i);
    if (link.is_null()) {
      match = false;
      continue;
    }
    if (!link.is_object()) return shapeError(at, "an object", link);
    auto rel = stringField(link, "rel", at);
    if (!rel.ok()) return rel.error();
    auto linkHref = stringField(link, "href", at);
    if (!linkHref.ok()) return linkHref.error();
    match = match && *rel == "resource" && *linkHref == href;
  }
  return match;
}

}  // namespace

Result<std::vector<std::string>> decodeListing(std::string_view text, const std::string& href) {
  auto reply = parseJson(text);
  if (!reply.ok()) return reply.error();
  std::vector<std::string> names;
  if (reply->is_null()) return names;
  if (!reply->is_array()) return shapeError("reply", "an array", *reply);
  for (size_t i = 0; i < reply->size(); ++i) {
    const Json& entry = (*reply)[i];
    std::string at = printf_format::sprintf("[%d]", i);
    if (entry.is_null()) continue;
    if (!entry.is_object()) return shapeError(at, "an object", entry);
    auto tags = listField(entry, "tags", at);
    if (!tags.ok()) return tags.error();
    auto mine = describes(entry, at, href);
    if (!mine.ok()) return mine.error();
    for (size_t j = 0; j < tags->size(); ++j) {
      const Json& tag = (*tags)[j];
      std::string tagAt = printf_format::sprintf("%s.tags[%d]", at, j);
      if (tag.is_null()) continue;
      if (!tag.is_object()) return shapeError(tagAt, "an object", tag);
      auto name = stringField(tag, "name", tagAt);
      if (!name.ok()) return name.error();
      if (*mine) names.push_back(std::move(name).value());
    }
  }
  return names;
}

}  // namespace wdl::tag
