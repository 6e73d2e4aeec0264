// Audit entries: create (201 with a Location naming the new id) and append (204). The simulator
// rebuilds each entry's text from what arrives and refuses an append whose offset is not the
// number of bytes it already holds, so a lost or duplicated byte shows up as a refusal.
#include <charconv>

#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

// The trailing slash lets the same text serve as the route for appends and as the start of a
// Location: entry 7 becomes "/api/audit_entries/7".
constexpr std::string_view kPrefix = "/api/audit_entries/";

Response badRequest(const Error& e) { return textResponse(400, "pallix-sim: " + e.message()); }

// Reads and checks every field before touching the state, so a refused create leaves no entry and
// uses up no id.
Response create(Call& call) {
  auto form = readForm(call.req);
  if (!form.ok()) return badRequest(form.error());
  auto href = requiredValue(*form, "audit_entry[auditee_href]");
  if (!href.ok()) return badRequest(href.error());
  if (href->empty()) return textResponse(400, "pallix-sim: audit_entry[auditee_href] is empty");
  auto summary = optionalValue(*form, "audit_entry[summary]");
  if (!summary.ok()) return badRequest(summary.error());
  auto detail = optionalValue(*form, "audit_entry[detail]");
  if (!detail.ok()) return badRequest(detail.error());
  auto notify = optionalValue(*form, "notify");
  if (!notify.ok()) return badRequest(notify.error());

  // Indexing inserts the new record under the next id; the following line stores that same id in
  // it and moves the counter on.
  AuditRecord& e = call.st.audit[call.st.nextAuditId];
  e.id = call.st.nextAuditId++;
  e.auditeeHref = *href;
  e.summary = summary->value_or("");
  // The first detail counts towards later offsets: if it has 5 bytes, the first append must say
  // offset 5.
  e.text = detail->value_or("");
  e.notify = notify->value_or("");
  e.requests = 1;
  Response r = emptyResponse(201);
  r.headers.emplace_back("Location", std::string(kPrefix) + std::to_string(e.id));
  return r;
}

Response append(Call& call) {
  // The path is kPrefix + id + "/append".
  std::string_view rest = std::string_view(call.req.path).substr(kPrefix.size());
  size_t slash = rest.find('/');
  uint64_t id = 0;
  // For "12/append" parsing stops at the slash and id is 12. "12x/append" stops early, and an
  // empty or overflowing number sets ec, so both get 404. The test for a missing slash must
  // precede the pointer sum that uses it.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || slash == std::string_view::npos || end != rest.data() + slash ||
      rest.substr(slash) != "/append") {
    return textResponse(404, "pallix-sim: no endpoint for POST " + call.req.path);
  }
  auto it = call.st.audit.find(id);
  if (it == call.st.audit.end()) {
    return textResponse(404, "pallix-sim: no audit entry " + std::to_string(id));
  }
  AuditRecord& e = it->second;
  // Counted before the form is read, so malformed appends are included. The create counted as the
  // first request.
  ++e.requests;

  auto form = readForm(call.req);
  if (!form.ok()) return badRequest(form.error());
  auto offsetText = requiredValue(*form, "offset");
  if (!offsetText.ok()) return badRequest(offsetText.error());
  uint64_t offset = 0;
  auto [oend, oec] =
      std::from_chars(offsetText->data(), offsetText->data() + offsetText->size(), offset);
  // The whole value must be digits: "12a" leaves a rest and "-1" does not parse as unsigned.
  if (oec != std::errc() || oend != offsetText->data() + offsetText->size()) {
    return textResponse(400, "pallix-sim: offset \"" + *offsetText + "\" is not a byte count");
  }
  auto summary = optionalValue(*form, "summary");
  if (!summary.ok()) return badRequest(summary.error());
  auto detail = optionalValue(*form, "detail");
  if (!detail.ok()) return badRequest(detail.error());
  auto notify = optionalValue(*form, "notify");
  if (!notify.ok()) return badRequest(notify.error());

  // Everything is decoded by now, so a refusal changes only counters. If 5 bytes are held, an
  // append of 3 at offset 5 makes 8; the same append sent again still says 5 and gets 409.
  if (offset != e.text.size()) {
    ++e.refused;
    return textResponse(409, "pallix-sim: offset " + std::to_string(offset) +
                                 " does not match the " + std::to_string(e.text.size()) +
                                 " bytes held by audit entry " + std::to_string(id));
  }
  ++e.appends;
  // An absent field leaves the old value, while a present but empty summary or notify overwrites
  // it. Detail is added to the end.
  if (*summary) e.summary = **summary;
  if (*detail) e.text += **detail;
  if (*notify) e.notify = **notify;
  return emptyResponse(204);
}

}  // namespace

void addAuditRoutes(Routes& routes) {
  routes.push_back({"POST", "/api/audit_entries", false, Access::kToken, create});
  // The id and "/append" follow the registered path, so this route matches by prefix and append
  // parses the rest.
  routes.push_back({"POST", std::string(kPrefix), true, Access::kToken, append});
}

}  // namespace wdl::sim
