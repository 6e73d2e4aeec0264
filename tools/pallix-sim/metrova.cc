// The time-series push endpoints, on the Metrova host of their own: every PUTVAL line is read with the simulator's own parser and
// its values kept per identifier for the control API; a text with a bad line is refused.
#include <cmath>

#include "putval_parser.h"
#include "routes.h"

namespace wdl::sim {

namespace {

constexpr size_t kRejectedKept = 100;

Response push(Call& call) {
  const std::string& p = call.req.path;  // "/push/acct/<account>/collectdv5" or "...v4"
  if (!(p.ends_with("/collectdv5") || p.ends_with("/collectdv4"))) {
    return textResponse(404, "pallix-sim: expected /push/acct/ACCOUNT/collectdv5 or collectdv4");
  }
  std::string_view body = call.req.body;
  size_t lineNo = 0;
  std::vector<PutvalLine> lines;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    ++lineNo;
    if (line.empty()) continue;
    std::string error;
    std::optional<PutvalLine> parsed = parsePutval(line, error);
    if (!parsed) {
      std::string why = "line " + std::to_string(lineNo) + ": " + error + ": " + std::string(line);
      if (call.st.metrovaRejected.size() >= kRejectedKept) {
        call.st.metrovaRejected.erase(call.st.metrovaRejected.begin());
      }
      call.st.metrovaRejected.push_back(why);
      return textResponse(400, "pallix-sim: bad PUTVAL " + why);
    }
    lines.push_back(std::move(*parsed));
  }
  for (PutvalLine& l : lines) {
    MetrovaSeries& series = call.st.metrova[l.identifier];
    series.received++;
    series.samples.push_back({l.time, l.interval, std::move(l.values)});
    if (series.samples.size() > kMetrovaSamplesKept) series.samples.pop_front();
  }
  return emptyResponse(204);
}

// GET /_sim/metrova: {"series": {identifier: {"received": n, "samples": [{"time", "interval",
// "values"}]}}, "rejected": [...]}; "U" values show as null.
Response metrovaData(Call& call) {
  Json series = Json::object();
  for (const auto& [id, s] : call.st.metrova) {
    Json samples = Json::array();
    for (const auto& sample : s.samples) {
      Json values = Json::array();
      for (double v : sample.values) values.push_back(std::isnan(v) ? Json(nullptr) : Json(v));
      Json j = {{"time", sample.time}, {"values", values}};
      j["interval"] = sample.interval ? Json(*sample.interval) : Json(nullptr);
      samples.push_back(std::move(j));
    }
    series[id] = {{"received", s.received}, {"samples", std::move(samples)}};
  }
  return jsonResponse(200, {{"series", series}, {"rejected", call.st.metrovaRejected}});
}

}  // namespace

void addMetrovaRoutes(Routes& routes) {
  routes.push_back({"POST", "/push/acct/", true, Access::kMetrova, push});
  routes.push_back({"GET", "/_sim/metrova", false, Access::kControl, metrovaData});
}

}  // namespace wdl::sim
