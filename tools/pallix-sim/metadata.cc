// The cloud's instance-metadata service: plain HTTP, any path, answers from the scenario.
#include "routes.h"

namespace wdl::sim {

namespace {

Response metadata(Call& call) {
  auto it = call.st.metadata.find(call.req.path);
  if (it == call.st.metadata.end()) return textResponse(404, "Not Found");
  return Response{it->second.status, "", "text/plain", it->second.body, {}, {}};
}

}  // namespace

void addMetadataRoutes(Routes& routes) {
  routes.push_back({"GET", "/", true, Access::kMetadata, metadata});
}

}  // namespace wdl::sim
