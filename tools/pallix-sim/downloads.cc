// The download service (Depona): cookbook archives under /cookbooks/<id> and attachments under
// /attachments/, each served only to a GET whose query is exactly the one it was stored with (the
// download credential). Files are stored through PUT /_sim/downloads/<path>?<query> with the raw
// bytes as body. Status answers and dropped connections come from /_sim/faults like any other;
// POST /_sim/downloads/faults makes a stored file's body arrive slowly or end early.
#include "routes.h"

namespace wdl::sim {

namespace {

constexpr std::string_view kStorePrefix = "/_sim/downloads";

Response download(Call& call) {
  auto it = call.st.downloads.find(call.req.path);
  if (it == call.st.downloads.end())
    return textResponse(404, "pallix-sim: no download " + call.req.path);
  DownloadFile& file = it->second;
  if (call.req.query != file.query)
    return textResponse(403, "pallix-sim: wrong download credential for " + call.req.path);
  Response r{200, "", "application/octet-stream", file.body, {}, {}};
  if (file.faultsLeft != 0) {
    if (file.faultsLeft > 0) --file.faultsLeft;
    r.delivery = file.faultDelivery;
  }
  return r;
}

Response storeDownload(Call& call) {
  std::string path = call.req.path.substr(kStorePrefix.size());
  if (path.rfind("/cookbooks/", 0) != 0 && path.rfind("/attachments/", 0) != 0)
    return textResponse(400, "pallix-sim: downloads live under /cookbooks/ or /attachments/");
  call.st.downloads[path] = {call.req.query, call.req.body, {}, 0};
  return emptyResponse(204);
}

// {"path": "/attachments/a1", "cut_at": N, "piece_bytes": N, "pause_ms": N, "times": N}: the next
// `times` GETs of the stored file (every one without `times`) get its body in pieces of
// `piece_bytes` with `pause_ms` after each, and lose the connection after `cut_at` bytes.
Response setDownloadFault(Call& call) {
  auto body = parseJson(call.req.body.empty() ? std::string_view("{}") : call.req.body);
  if (!body.ok() || !body->is_object())
    return textResponse(400, "pallix-sim: the body must be a JSON object");
  const Json& j = *body;
  if (!j.contains("path") || !j["path"].is_string())
    return textResponse(400, "pallix-sim: \"path\" names a stored download");
  auto it = call.st.downloads.find(j["path"].get<std::string>());
  if (it == call.st.downloads.end())
    return textResponse(404, "pallix-sim: no download " + j["path"].get<std::string>());
  auto count = [&](const char* key, uint64_t limit) -> std::optional<uint64_t> {
    if (!j.contains(key)) return std::nullopt;
    if (!j[key].is_number_unsigned() || j[key].get<uint64_t>() > limit) return UINT64_MAX;
    return j[key].get<uint64_t>();
  };
  BodyDelivery delivery;
  std::optional<uint64_t> cutAt = count("cut_at", SIZE_MAX - 1);
  std::optional<uint64_t> piece = count("piece_bytes", SIZE_MAX - 1);
  std::optional<uint64_t> pause = count("pause_ms", 60000);
  std::optional<uint64_t> times = count("times", INT64_MAX);
  for (const auto& v : {cutAt, piece, pause, times}) {
    if (v == UINT64_MAX)
      return textResponse(400, "pallix-sim: cut_at, piece_bytes, pause_ms (at most 60000) and "
                               "times are counts");
  }
  if (cutAt) delivery.cutAt = size_t(*cutAt);
  if (piece) delivery.pieceBytes = size_t(*piece);
  if (pause) delivery.pause = std::chrono::milliseconds(*pause);
  if (delivery.pause.count() > 0 && delivery.pieceBytes == 0) delivery.pieceBytes = 16384;
  if (!delivery.shaped())
    return textResponse(400, "pallix-sim: a download fault needs cut_at, piece_bytes or pause_ms");
  it->second.faultDelivery = delivery;
  it->second.faultsLeft = times ? int64_t(*times) : -1;
  return emptyResponse(204);
}

}  // namespace

void addDownloadRoutes(Routes& routes) {
  routes.push_back({"GET", "/cookbooks/", true, Access::kPublic, download});
  routes.push_back({"GET", "/attachments/", true, Access::kPublic, download});
  routes.push_back(
      {"POST", std::string(kStorePrefix) + "/faults", false, Access::kControl, setDownloadFault});
  routes.push_back({"PUT", std::string(kStorePrefix) + "/", true, Access::kControl, storeDownload});
}

}  // namespace wdl::sim
