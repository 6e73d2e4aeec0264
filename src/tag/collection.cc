#include "tag/collection.h"

#include <map>
#include <set>
#include <utility>

#include "base/escape.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/printf_format.h"
#include "tag/listing.h"

namespace wdl::tag {

namespace {

constexpr size_t kBodyLimit = 1048576;
constexpr char kFormType[] = "application/x-www-form-urlencoded";

}  // namespace

Tagger::Tagger(std::shared_ptr<pxclient::Client> client, std::string href)
    : client_(std::move(client)), href_(std::move(href)) {}

Result<std::vector<std::string>> Tagger::Get() {
  ReaderMutexLock lock(mu_);
  return list();
}

Error Tagger::Set(const std::vector<std::string>& tags) {
  WriterMutexLock lock(mu_);
  return update("/api/tags/multi_add", tags);
}

Error Tagger::Unset(const std::vector<std::string>& tags) {
  WriterMutexLock lock(mu_);
  return update("/api/tags/multi_delete", tags);
}

Error Tagger::Replace(const std::string& prefix, const std::vector<std::string>& newTags) {
  WriterMutexLock lock(mu_);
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

Result<std::vector<std::string>> Tagger::list() {
  if (!client_) return Error::New("Fetching instance tags failed: no API client");
  auto posted = client_->Post("/api/tags/by_resource", kFormType, "resource_hrefs[]=" + href_);
  if (!posted.ok()) {
    return Error::New(printf_format::sprintf("Fetching instance tags failed: %s", posted.error()));
  }
  net::HttpResponse& resp = *posted.value();
  if (resp.statusCode != 200) {
    return Error::New(printf_format::sprintf("Fetching instance tags failed: %s", resp.status));
  }
  LimitedRead read;
  if (resp.body) read = ReadLimited(*resp.body, kBodyLimit);
  if (read.error) {
    return Error::New(printf_format::sprintf("cannot decode by_resource response: %s", read.error));
  }
  auto names = decodeListing(read.bytes, href_);
  if (!names.ok()) {
    return Error::New(
        printf_format::sprintf("cannot decode by_resource response: %s", names.error()));
  }
  return names;
}

Error Tagger::update(const char* path, const std::vector<std::string>& tags) {
  // The href goes as it is: the platform matches it verbatim.
  std::string body = "resource_hrefs[]=" + href_;
  for (const auto& tag : tags) body += "&tags[]=" + queryEscape(tag);
  if (!client_) return Error::New("Updating instance tags failed: no API client");
  auto posted = client_->Post(path, kFormType, body);
  if (!posted.ok()) {
    return Error::New(printf_format::sprintf("Updating instance tags failed: %s", posted.error()));
  }
  const net::HttpResponse& resp = *posted.value();
  if (resp.statusCode != 204) {
    return Error::New(printf_format::sprintf("Updating instance tags failed: %s", resp.status));
  }
  return Error();
}

std::string predicateOf(const std::string& tag) {
  auto eq = tag.find('=');
  return eq == std::string::npos ? tag : tag.substr(0, eq);
}

std::shared_ptr<Collection> newCollection(std::shared_ptr<pxclient::Client> client,
                                          std::string href) {
  return std::make_shared<Tagger>(std::move(client), std::move(href));
}

}  // namespace wdl::tag
