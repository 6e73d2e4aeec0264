#include "tag/collection.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/escape.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "base/json.h"

namespace wdl::tag {

namespace {

constexpr size_t kBodyLimit = 1048576;
constexpr char kFormType[] = "application/x-www-form-urlencoded";

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error shapeError(const std::string& where, const char* expected, const Json& got) {
  return Error::New(gofmt::sprintf("%s: expected %s, got %s", where, expected, kindName(got)));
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
  if (!it->is_array()) return shapeError(where + "." + key, "a list", *it);
  return *it;
}

// True when the entry's links are exactly one "resource" link to href.
Result<bool> describes(const Json& entry, const std::string& where, const std::string& href) {
  auto links = listField(entry, "links", where);
  if (!links.ok()) return links.error();
  bool match = links->size() == 1;
  for (size_t i = 0; i < links->size(); ++i) {
    const Json& link = (*links)[i];
    std::string at = gofmt::sprintf("%s.links[%d]", where, i);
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

// The names of the tags of every reply entry that describes href alone.
Result<std::vector<std::string>> decodeListing(std::string_view text, const std::string& href) {
  auto reply = parseJson(text);
  if (!reply.ok()) return reply.error();
  std::vector<std::string> names;
  if (reply->is_null()) return names;
  if (!reply->is_array()) return shapeError("reply", "a list", *reply);
  for (size_t i = 0; i < reply->size(); ++i) {
    const Json& entry = (*reply)[i];
    std::string at = gofmt::sprintf("[%d]", i);
    if (entry.is_null()) continue;
    if (!entry.is_object()) return shapeError(at, "an object", entry);
    auto tags = listField(entry, "tags", at);
    if (!tags.ok()) return tags.error();
    auto mine = describes(entry, at, href);
    if (!mine.ok()) return mine.error();
    for (size_t j = 0; j < tags->size(); ++j) {
      const Json& tag = (*tags)[j];
      std::string tagAt = gofmt::sprintf("%s.tags[%d]", at, j);
      if (tag.is_null()) continue;
      if (!tag.is_object()) return shapeError(tagAt, "an object", tag);
      auto name = stringField(tag, "name", tagAt);
      if (!name.ok()) return name.error();
      if (*mine) names.push_back(std::move(name).value());
    }
  }
  return names;
}

class Tagger : public Collection {
 public:
  Tagger(std::shared_ptr<pxclient::Client> client, std::string href)
      : client_(std::move(client)), href_(std::move(href)) {}

  Result<std::vector<std::string>> Get() override {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return list();
  }

  Error Set(const std::vector<std::string>& tags) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    return update("/api/tags/multi_add", tags);
  }

  Error Unset(const std::vector<std::string>& tags) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    return update("/api/tags/multi_delete", tags);
  }

  Error Replace(const std::string& prefix, const std::vector<std::string>& newTags) override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    std::map<std::string, std::string> wanted;  // predicate -> tag still to add; later tags win
    for (const auto& tag : newTags) wanted[predicateOf(tag)] = tag;

    auto current = list();
    if (!current.ok()) return current.error();
    std::vector<std::string> obsolete;
    std::set<std::string> seen;
    for (const auto& tag : *current) {
      // A tag listed twice must be judged once: the second sighting would otherwise find its
      // predicate gone from `wanted` and remove a tag that is meant to stay.
      if (!seen.insert(tag).second) continue;
      auto it = wanted.find(predicateOf(tag));
      if (it != wanted.end() && it->second == tag) {
        wanted.erase(it);  // already there
      } else if (it == wanted.end() && tag.starts_with(prefix)) {
        obsolete.push_back(tag);
      }
      // Same predicate, other value: adding the new tag replaces it on the platform.
    }

    if (!obsolete.empty()) {
      if (Error err = update("/api/tags/multi_delete", obsolete)) return err;
    }
    if (wanted.empty()) return Error();
    std::vector<std::string> additions;
    additions.reserve(wanted.size());
    for (auto& [predicate, tag] : wanted) additions.push_back(std::move(tag));
    return update("/api/tags/multi_add", additions);
  }

 private:
  // REQUIRES: mu_ held (shared or exclusive).
  Result<std::vector<std::string>> list() {
    if (!client_) return Error::New("Fetching instance tags failed: no API client");
    auto posted = client_->Post("/api/tags/by_resource", kFormType, "resource_hrefs[]=" + href_);
    if (!posted.ok()) {
      return Error::New(gofmt::sprintf("Fetching instance tags failed: %s", posted.error()));
    }
    net::HttpResponse& resp = *posted.value();
    if (resp.statusCode != 200) {
      return Error::New(gofmt::sprintf("Fetching instance tags failed: %s", resp.status));
    }
    LimitedRead read;
    if (resp.body) read = ReadLimited(*resp.body, kBodyLimit);
    if (read.error) {
      return Error::New(gofmt::sprintf("cannot decode by_resource response: %s", read.error));
    }
    auto names = decodeListing(read.bytes, href_);
    if (!names.ok()) {
      return Error::New(gofmt::sprintf("cannot decode by_resource response: %s", names.error()));
    }
    return names;
  }

  // REQUIRES: mu_ held exclusively.
  Error update(const char* path, const std::vector<std::string>& tags) {
    // The href goes as it is: the platform matches it verbatim.
    std::string body = "resource_hrefs[]=" + href_;
    for (const auto& tag : tags) body += "&tags[]=" + queryEscape(tag);
    if (!client_) return Error::New("Updating instance tags failed: no API client");
    auto posted = client_->Post(path, kFormType, body);
    if (!posted.ok()) {
      return Error::New(gofmt::sprintf("Updating instance tags failed: %s", posted.error()));
    }
    const net::HttpResponse& resp = *posted.value();
    if (resp.statusCode != 204) {
      return Error::New(gofmt::sprintf("Updating instance tags failed: %s", resp.status));
    }
    return Error();
  }

  const std::shared_ptr<pxclient::Client> client_;
  const std::string href_;
  std::shared_mutex mu_;  // serialises the operations on this collection (requests included)
};

}  // namespace

std::string predicateOf(const std::string& tag) {
  auto eq = tag.find('=');
  return eq == std::string::npos ? tag : tag.substr(0, eq);
}

std::shared_ptr<Collection> newCollection(std::shared_ptr<pxclient::Client> client,
                                          std::string href) {
  return std::make_shared<Tagger>(std::move(client), std::move(href));
}

}  // namespace wdl::tag
