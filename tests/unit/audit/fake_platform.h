// The platform's audit entries as the agent's peer sees them: each entry's text is rebuilt from
// the offsets received and a wrong offset is refused, as the platform simulator does. Faults can
// be injected at random (transport errors, 500 and 503) before a request takes effect.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "support/fake_client.h"

namespace wdl::audit::testing {

// Fields of a form body, in order, unescaped.
inline std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  // Only values are unescaped; names are kept as they come. "a=1&b" gives (a, 1) and then (b,
  // empty), since a field without '=' is all name. A trailing '&' adds no field.
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    size_t eq = field.find('=');
    std::string value;
    if (eq != std::string_view::npos) {
      Result<std::string> v = queryUnescape(field.substr(eq + 1));
      value = v.ok() ? *v : "<bad escape>";
    }
    fields.emplace_back(std::string(field.substr(0, eq)), std::move(value));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return fields;
}

inline std::string formValue(std::string_view body, std::string_view key) {
  for (auto& [k, v] : parseForm(body)) {
    // The first match wins. A missing key and an empty value both give an empty string.
    if (k == key) return v;
  }
  return "";
}

class FakePlatform {
 public:
  struct Entry {
    std::string summary;
    std::string text;
    std::vector<uint64_t> offsets;  // offset of every accepted append
  };

  explicit FakePlatform(uint64_t firstId = 1000) : nextId_(firstId) {}

  // Each request fails with probability `p` (a transport error, 500 or 503, in equal parts)
  // without taking effect.
  void failAtRandom(double p, uint32_t seed) {
    std::lock_guard<std::mutex> lock(mu_);
    failP_ = p;
    // Reseeding makes the faults repeatable as long as the requests arrive in the same order. With
    // p at 0 nothing is drawn.
    rng_.seed(seed);
  }

  // The lock is held for the whole request, so concurrent requests take effect one after another.
  // An injected fault is decided before the body is parsed: it is counted but leaves the entries
  // as they were, so the same append can be sent again with the same offset.
  Result<net::ResponsePtr> handle(const wdl::testing::PostView& call) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    if (failP_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < failP_) {
      ++faults_;
      switch (std::uniform_int_distribution<int>(0, 2)(rng_)) {
        case 0:
          return Error::New("connection reset by peer");
        case 1:
          return wdl::testing::reply(500, "500 Internal Server Error");
        default:
          return wdl::testing::reply(503, "503 Service Unavailable");
      }
    }
    auto form = parseForm(call.body);
    // Null means absent: a request without a summary keeps the old one, while an empty summary
    // replaces it. The pointers lead into form and last only as long as it does.
    auto field = [&](std::string_view key) -> const std::string* {
      for (auto& [k, v] : form) {
        if (k == key) return &v;
      }
      return nullptr;
    };
    if (call.uri == "/api/audit_entries") {
      uint64_t id = nextId_++;
      Entry& e = entries_[id];
      if (auto* s = field("audit_entry[summary]")) e.summary = *s;
      // Text sent with the create counts toward the offsets: after a detail of "abc" the first
      // append must say 3.
      if (auto* t = field("audit_entry[detail]")) e.text = *t;
      return wdl::testing::created("https://pallix.test/api/audit_entries/" + std::to_string(id));
    }
    uint64_t id = 0;
    // sscanf needs a terminating zero, which a string_view does not promise, hence the std::string
    // copy.
    if (std::sscanf(std::string(call.uri).c_str(), "/api/audit_entries/%" SCNu64 "/append", &id) !=
        1) {
      return wdl::testing::reply(404, "404 Not Found");
    }
    // Adds the entry when the id is new, so tests can append to ids they chose themselves without
    // a create.
    Entry& e = entries_[id];
    const std::string* offset = field("offset");
    // The offset must equal the number of bytes held. With "output\n" stored, 7 is accepted, while
    // a repeat of offset 0 gets a 400, is counted and leaves the text alone.
    if (!offset || std::stoull(*offset) != e.text.size()) {
      ++offsetErrors_;
      return wdl::testing::reply(400, "400 Bad Request");
    }
    e.offsets.push_back(e.text.size());
    if (auto* s = field("summary")) e.summary = *s;
    if (auto* t = field("detail")) e.text += *t;
    return wdl::testing::reply(204, "204 No Content");
  }

  // The handler keeps a bare this, so the platform must outlive every client that calls it.
  wdl::testing::FakeClient::PostHandler handler() {
    return [this](const wdl::testing::PostView& call) { return handle(call); };
  }

  std::map<uint64_t, Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  Entry entry(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Looks up with find() because [] would add an entry; an unknown id therefore reads like an
    // empty entry.
    auto it = entries_.find(id);
    return it == entries_.end() ? Entry{} : it->second;
  }
  size_t textSize(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? 0 : it->second.text.size();
  }
  int offsetErrors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offsetErrors_;
  }
  int requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int faults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  uint64_t nextId_;
  std::map<uint64_t, Entry> entries_;
  double failP_ = 0;
  std::mt19937 rng_;
  int requests_ = 0;
  int offsetErrors_ = 0;
  int faults_ = 0;
};

}  // namespace wdl::audit::testing
