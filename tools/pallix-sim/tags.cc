// Tags per resource: by_resource lists them, multi_add and multi_delete change them. A machine tag
// (namespace:predicate=value) replaces the resource's tag of the same predicate, as on the
// platform, so an agent that "replaces" a value by adding the new one sees it replaced.
#include <algorithm>

#include "form.h"
#include "routes.h"

namespace wdl::sim {

namespace {

Response badRequest(const Error& e) { return textResponse(400, "pallix-sim: " + e.message()); }

// The predicate of a machine tag (text before the first '=', when a ':' comes before it), else
// nullopt: plain tags are only ever equal or not.
std::optional<std::string> predicate(const std::string& tag) {
  size_t eq = tag.find('=');
  size_t colon = tag.find(':');
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) return std::nullopt;
  return tag.substr(0, eq);
}

Result<std::vector<std::string>> hrefs(const Form& form) {
  auto list = allValues(form, "resource_hrefs[]");
  if (!list.ok()) return list.error();
  if (list->empty()) return Error::New("missing form field \"resource_hrefs[]\"");
  for (const auto& h : *list) {
    if (h.empty()) return Error::New("an empty resource_hrefs[]");
  }
  return list;
}

Response byResource(Call& call) {
  auto form = readForm(call.req);
  if (!form.ok()) return badRequest(form.error());
  auto list = hrefs(*form);
  if (!list.ok()) return badRequest(list.error());
  Json reply = Json::array();
  for (const std::string& href : *list) {
    Json tags = Json::array();
    for (const std::string& t : call.st.tags[href]) tags.push_back({{"name", t}});
    reply.push_back({{"tags", tags},
                     {"links", Json::array({{{"rel", "resource"}, {"href", href}}})},
                     {"actions", Json::array()}});
  }
  return jsonResponse(200, reply);
}

Response change(Call& call, bool add) {
  auto form = readForm(call.req);
  if (!form.ok()) return badRequest(form.error());
  auto list = hrefs(*form);
  if (!list.ok()) return badRequest(list.error());
  auto tags = allValues(*form, "tags[]");
  if (!tags.ok()) return badRequest(tags.error());
  for (const auto& t : *tags) {
    if (t.empty()) return textResponse(400, "pallix-sim: an empty tags[]");
  }
  for (const std::string& href : *list) {
    std::vector<std::string>& held = call.st.tags[href];
    for (const std::string& t : *tags) {
      if (add) {
        if (auto p = predicate(t)) {
          std::erase_if(held, [&](const std::string& h) { return h != t && predicate(h) == p; });
        }
        if (std::find(held.begin(), held.end(), t) == held.end()) held.push_back(t);
      } else {
        std::erase(held, t);
      }
    }
  }
  return emptyResponse(204);
}

}  // namespace

void addTagRoutes(Routes& routes) {
  routes.push_back({"POST", "/api/tags/by_resource", false, Access::kToken, byResource});
  routes.push_back({"POST", "/api/tags/multi_add", false, Access::kToken,
                    [](Call& c) { return change(c, true); }});
  routes.push_back({"POST", "/api/tags/multi_delete", false, Access::kToken,
                    [](Call& c) { return change(c, false); }});
}

}  // namespace wdl::sim
