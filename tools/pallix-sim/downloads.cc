// The download service (Depona): cookbook archives under /cookbooks/<id> and attachments under
// /attachments/, each served only to a GET whose query is exactly the one it was stored with (the
// download credential). Files are stored through PUT /_sim/downloads/<path>?<query> with the raw
// bytes as body. Faults for these paths come from /_sim/faults like any other.
#include "routes.h"

namespace wdl::sim {

namespace {

constexpr std::string_view kStorePrefix = "/_sim/downloads";

Response download(Call& call) {
  auto it = call.st.downloads.find(call.req.path);
  if (it == call.st.downloads.end())
    return textResponse(404, "pallix-sim: no download " + call.req.path);
  if (call.req.query != it->second.query)
    return textResponse(403, "pallix-sim: wrong download credential for " + call.req.path);
  return Response{200, "", "application/octet-stream", it->second.body, {}};
}

Response storeDownload(Call& call) {
  std::string path = call.req.path.substr(kStorePrefix.size());
  if (path.rfind("/cookbooks/", 0) != 0 && path.rfind("/attachments/", 0) != 0)
    return textResponse(400, "pallix-sim: downloads live under /cookbooks/ or /attachments/");
  call.st.downloads[path] = {call.req.query, call.req.body};
  return emptyResponse(204);
}

}  // namespace

void addDownloadRoutes(Routes& routes) {
  routes.push_back({"GET", "/cookbooks/", true, Access::kPublic, download});
  routes.push_back({"GET", "/attachments/", true, Access::kPublic, download});
  routes.push_back({"PUT", std::string(kStorePrefix) + "/", true, Access::kControl, storeDownload});
}

}  // namespace wdl::sim
