#include "localapi/run_routes.h"

#include <chrono>
#include <utility>

#include "base/escape.h"
#include "base/printf_format.h"
#include "base/json.h"
#include "base/log.h"
#include "localapi/form_values.h"

namespace wdl::localapi {

namespace {

constexpr size_t kBodyLimit = 1048576;
constexpr int kAuditIdChecks = 120;
constexpr std::chrono::milliseconds kAuditIdPause{500};

// Standard query encoding, sorted by name, each value in order.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(value);
    }
  }
  return out;
}

}  // namespace

Error aeForwarder::write(std::string_view data) {
  MutexLock lock(mu_);
  if (!rw_) return Error();
  started_ = true;
  if (Error err = rw_->write(data)) return err;
  return rw_->flush();  // the caller follows the run live
}

void aeForwarder::detach() {
  MutexLock lock(mu_);
  rw_ = nullptr;
}

bool aeForwarder::started() const {
  MutexLock lock(mu_);
  return started_;
}

CreateAuditEntry defaultCreateAuditEntry(
    std::function<std::shared_ptr<audit::AuditEntry>(const std::string& summary)> newAuditEntry,
    Clock* clock) {
  return [newAuditEntry = std::move(newAuditEntry), clock](
             const std::string& summary,
             std::shared_ptr<aeForwarder> tee) -> std::shared_ptr<audit::AuditEntry> {
    std::shared_ptr<audit::AuditEntry> ae = newAuditEntry(summary);
    ae->Tee(std::move(tee));
    Clock& c = clock ? *clock : systemClock();
    for (int i = 0; i < kAuditIdChecks && ae->Id() == 0; ++i) c.sleep(kAuditIdPause);
    if (ae->Id() != 0) return ae;
    // Given up: no run will use the entry or close it. Closed here, it is retired once created,
    // like any finished run's, instead of being kept for the life of the process.
    ae->Close();
    return nullptr;
  };
}

BundleRunner::BundleRunner(const RunDeps& deps, std::string runType, const std::string& rawQuery)
    : deps_(deps), run_type_(std::move(runType)), queryValues_(parseQuery(rawQuery)) {}

// A second call would replace the first failure; the Failed() check that opens each step prevents
// that.
void BundleRunner::SetError(int status, std::string message) {
  err_ = BundleRunnerError{status, std::move(message)};
}

void BundleRunner::ValidateParams() {
  if (Failed()) return;
  auto thread = queryValues_.find("thread");
  // An empty value counts as absent: "thread=" passes, "thread=x" is answered 400.
  if (thread != queryValues_.end() && !thread->second.empty() && !thread->second[0].empty()) {
    SetError(400, "Parameter 'thread' is not supported");
  }
}

void BundleRunner::SetUpAuditEntry(net::ResponseWriter& rw) {
  if (Failed()) return;
  rw.header().set("Content-Type", "text/plain; charset=utf-8");
  forwarder_ = std::make_shared<aeForwarder>(rw);
  entry_ = deps_.createAuditEntry(printf_format::sprintf("Starting local run_%s", run_type_),
                                  forwarder_);
  const uint64_t id = entry_ ? entry_->Id() : 0;
  if (id == 0) {
    entry_ = nullptr;
    SetError(502, printf_format::sprintf("Cannot create audit entry for run/%s", run_type_));
    return;
  }
  logf("Created audit entry %d for run/%s", id, run_type_);
  queryValues_["audit_id"] = {std::to_string(id)};
}

void BundleRunner::GetExecutableBundle() {
  if (Failed()) return;
  Result<net::ResponsePtr> posted =
      deps_.post(printf_format::sprintf("/api/trellum/scheduler/bundle_%s?", run_type_) +
                     encodeQuery(queryValues_),
                 "application/json", "");
  if (!posted.ok()) return SetError(502, "");
  net::HttpResponse& resp = **posted;
  LimitedRead body = resp.body ? ReadLimited(*resp.body, kBodyLimit) : LimitedRead{};
  if (resp.statusCode >= 300) return SetError(resp.statusCode, std::move(body.bytes));

  Result<Json> decoded = body.error ? Result<Json>(body.error) : parseJson(body.bytes);
  if (decoded.ok() && !decoded->is_object()) {
    decoded =
        Error::New(printf_format::sprintf("expected a JSON object, got %s", decoded->type_name()));
  }
  if (!decoded.ok()) {
    std::string text = printf_format::sprintf("Error reading or unmarshalling bundle: %s",
                                              decoded.error().message());
    logLine(text);
    return SetError(500, std::move(text));
  }
  Result<exec::ExecutableBundle> bundle = exec::parseExecutableBundle(*decoded);
  if (!bundle.ok()) {
    std::string text =
        printf_format::sprintf("Error parsing executable bundle: %s", bundle.error().message());
    logLine(text);
    return SetError(500, std::move(text));
  }
  bundle_ = std::move(bundle).value();
}

void BundleRunner::RunBundle() {
  if (Failed()) return;
  // The platform binds the bundle to the audit id it was given, so the run hooks into the entry
  // created above and its whole text reaches the response through the tee.
  if (Error err = deps_.run(*bundle_, false)) {
    std::string text = printf_format::sprintf("Error running bundle: %s", err.message());
    logLine(text);
    SetError(500, std::move(text));
  }
}

void BundleRunner::Handle(net::ResponseWriter& rw) {
  ValidateParams();
  SetUpAuditEntry(rw);
  GetExecutableBundle();
  RunBundle();
  if (forwarder_) forwarder_->detach();  // rw is the handler's; the entry lives on
  const bool started = forwarder_ && forwarder_->started();
  if (entry_) {
    // However the request ends, the entry is done with. A run writes its own end into it; a run
    // that never started leaves the reason in it instead (after the detach, so the caller gets
    // the line once, below).
    if (err_ && !bundle_ && !err_->message.empty()) {
      entry_->WriteString("*PX> " + err_->message + "\n");
    }
    entry_->Close();
  }
  if (!err_) return;
  if (!started) {
    rw.header().set("Content-Type", "text/plain; charset=utf-8");
    rw.header().set("X-Content-Type-Options", "nosniff");
    rw.writeHeader(err_->status);
  }
  // After streamed output the status is fixed; the line still tells the caller how it ended.
  (void)rw.write(err_->message + "\n");  // a caller that has gone needs no answer
}

void addRunRoutes(Router& router, RunDeps deps) {
  auto shared = std::make_shared<const RunDeps>(std::move(deps));
  router.keep(shared);
  router.addRegex(
      "^/wdl/run/(?P<kind>(recipe|scrivlet))$", {"POST"},
      [d = shared.get()](const RouteParams& params, net::ResponseWriter& w, net::ServerRequest& r) {
        BundleRunner(*d, params.at("kind"), r.rawQuery).Handle(w);
      });
}

}  // namespace wdl::localapi
