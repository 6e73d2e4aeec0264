#include "core/lifecycle_wiring.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "core/version.h"
#include "exec/runlist_files.h"
#include "exec/script_env.h"
#include "login/login_policy.h"
#include "os/process_memory.h"
#include "os/script_launcher.h"
#include "os/service.h"
#include "os/shutdown.h"
#include "os/signals.h"

namespace wdl::core {

namespace {

// How long a stopping agent gives its scripts after SIGTERM, and after SIGKILL.
constexpr std::chrono::seconds kScriptEndGrace{10};
constexpr std::chrono::seconds kScriptKillWait{5};

lifecycle::LifecycleStateAccess stateAccess(const LifecycleWiring& w) {
  StateStore& store = *w.state;
  lifecycle::LifecycleStateAccess access;
  access.state = [&store] { return store.read([](const AgentState& s) { return s.State; }); };
  access.setState = [&store](int state) { store.update([&](AgentState& s) { s.State = state; }); };
  access.shutdownKind = [&store] {
    return store.read([](const AgentState& s) { return s.ShutdownKind; });
  };
  access.setShutdownKind = [&store](const std::string& kind) {
    store.update([&](AgentState& s) { s.ShutdownKind = kind; });
  };
  access.save = [&store, file = w.stateFile] { store.saveState(file); };
  return access;
}

// Downloads, caches, inputs, environment and the launcher are the scripts subsystem's. The files
// object is owned by the runner's functions, so it lives as long as the runner.
void useScripting(const LifecycleWiring& w, exec::RunlistDeps& d) {
  auto f = std::make_shared<exec::RunlistFiles>(*w.os, w.paths->attachmentSpoolDir,
                                                w.paths->cookbookSpoolDir, *w.debugCookbookPath);
  d.downloadAttachments = [f](const auto& a) { return f->downloadAttachments(a); };
  d.downloadCookbooks = [f](const auto& c, const auto& servers) {
    return f->downloadCookbooks(c, servers);
  };
  d.linkAttachments = [f](const auto& a, const auto& dir) { return f->linkAttachments(a, dir); };
  d.findCookbookRecipe = [f](const auto& name, const auto& c) {
    return f->findCookbookRecipe(name, c);
  };
  d.recipeParameters = [](const std::map<std::string, Json>& attributes) {
    return exec::createScriptParameters(attributes);
  };
  d.logScriptParameters = [self = w.self](const exec::StringMap& params,
                                          const exec::InputFlagMap& flags, audit::AuditEntry& ae) {
    std::optional<pxclient::Instance> instance = self->instance();
    exec::logScriptParameters(params, flags, ae, instance ? instance->Inputs() : exec::StringMap{});
  };
  d.createScriptEnv = [state = w.state](const exec::StringMap& params,
                                        const exec::StringMap& special) {
    exec::StringMap extra = state->read([](const AgentState& s) { return s.ScriptExtraEnv; });
    return exec::createScriptEnv(os::osGetBaseEnv(), extra, params, special);
  };
  d.execExt = std::string(os::osExecExt);
  d.writeScript = [](const std::string& file, const std::string& text) {
    return os::osWriteScript(file, text);
  };
  d.execScrivlet = [](const exec::ScriptLaunch& l) {
    return os::osExecScrivlet(l.fileName, l.env, l.dir, l.stdoutWriter, l.stderrWriter, l.terminate,
                              l.kill);
  };
}

}  // namespace

void createLifecycle(const LifecycleWiring& w, LifecycleParts& parts) {
  LifecycleParts* p = &parts;
  auto runningScripts = std::make_shared<exec::RunningScripts>();

  lifecycle::LifecycleDeps ld;
  ld.clock = w.clock;
  ld.osType = std::string(osType);
  ld.state = stateAccess(w);
  ld.fetchSpecialBundle = [calls = w.calls](const std::string& which) {
    return calls->fetchSpecialBundle(which);
  };
  ld.reportState = [calls = w.calls](const std::string& s, const std::string& kind) {
    return calls->reportState(s, kind);
  };
  ld.heldSelf = [self = w.self] { return self->instance(); };
  ld.lookupSelf = [pallix = w.pallix] { return pallix->Self(); };
  ld.newAuditEntry = [ad = w.ad](const std::string& summary) { return ad->NewAuditEntry(summary); };
  ld.flushAuditEntries = [ad = w.ad] { ad->FlushAuditEntries(); };
  ld.enqueueBundle = [p](exec::ExecutableBundle b, bool boot) {
    return p->queues->EnqueueBundle(std::move(b), boot);
  };
  ld.queueCount = [p] { return p->queues->queueCount(); };
  ld.endScripts = [runningScripts] { runningScripts->endAll(kScriptEndGrace, kScriptKillWait); };
  ld.stopMonitoring = w.stopMonitoring;
  ld.keepAliveDecommission = [keepAlive = w.keepAlive] { keepAlive->Decommission(); };
  ld.osShutdown = [](const std::string& kind) { return os::osShutdown(kind); };
  ld.osService = w.osService;
  ld.exit = [os = w.os](int status) { os->exit(status); };
  ld.finalStateReported = w.finalStateReported;
  parts.lifecycle = std::make_unique<lifecycle::Lifecycle>(std::move(ld));

  exec::RunlistDeps rd;
  rd.clock = w.clock;
  rd.os = w.os;
  rd.scriptSpoolDir = w.paths->scriptSpoolDir;
  rd.norr = w.norr;
  rd.sigtermReceived = &parts.lifecycle->sigtermReceived();
  rd.runningScripts = runningScripts.get();  // kept alive by the termination handler's hook
  rd.debugEnabled = [state = w.state] { return state->debugEnabled(); };
  rd.newAuditEntryWithId = [ad = w.ad](uint64_t id, const std::string& summary) {
    return ad->NewAuditEntryWithId(id, summary);
  };
  rd.selfHref = [self = w.self] { return self->SelfHref(); };
  rd.instanceInputs = [self = w.self] {
    std::optional<pxclient::Instance> instance = self->instance();
    return instance ? instance->Inputs() : std::map<std::string, std::string>{};
  };
  useScripting(w, rd);
  parts.runner = std::make_unique<exec::RunlistRunner>(std::move(rd));
  parts.queues = std::make_unique<exec::ThreadQueues>(
      parts.lifecycle->sigtermReceived(),
      [p](const exec::ExecutableBundle& b, bool boot) { return p->runner->Run(b, boot); });

  lifecycle::StatsDeps sd;
  sd.clock = w.clock;
  sd.agentId = w.self->agentId();
  sd.versionText = versionText();
  sd.startTime = w.startTime;
  sd.hostname = [os = w.os] {
    Result<std::string> name = os->hostname();
    return name.ok() ? *name : std::string();
  };
  sd.memoryBytes = [] { return os::processMemoryBytes(); };
  sd.authOK = [pallix = w.pallix] { return pallix->AuthOK(); };
  sd.debugEnabled = [state = w.state] { return state->debugEnabled(); };
  sd.wsSendRaw = [pallix = w.pallix](const std::string& text) { return pallix->WSSendRaw(text); };
  parts.stats = std::make_unique<lifecycle::Stats>(std::move(sd));

  lifecycle::RouterHandlerDeps& hd = parts.routerDeps;
  hd.lifecycle = parts.lifecycle.get();
  hd.osType = std::string(osType);
  hd.enqueueBundle = [p](exec::ExecutableBundle b, bool boot) {
    return p->queues->EnqueueBundle(std::move(b), boot);
  };
  hd.fetchExecutableBundle = [calls = w.calls](const Json& data) {
    return calls->fetchExecutableBundle(data);
  };
  hd.setShutdownKind = stateAccess(w).setShutdownKind;
  hd.updateLoginPolicy = [](const Json& data) { login::updateLoginPolicy(data); };
  hd.stats = parts.stats.get();
  lifecycle::registerLifecycleHandlers(*w.routerHandlers, hd);
}

void startStatsWorker(lifecycle::Stats& stats) { stats.startWorker(); }

void installTerminationHandler(lifecycle::Lifecycle& lifecycle, Termination& termination) {
  auto signals = std::make_shared<Channel<int>>(1);
  Result<std::unique_ptr<os::SignalNotifier>> notifier =
      os::notifySignals(signals, {os::kSigTerm, os::kSigInt, os::kSigPipe});
  if (!notifier.ok()) {
    logf("Failed to install the termination handler: %s", notifier.error());
    return;
  }
  termination.notifier = std::move(*notifier);
  lifecycle.setupShutdownSignal(signals);
  MutexLock lock(termination.mu);
  termination.signals = signals;
}

void runBootOrReportFinalState(StateStore& store, lifecycle::Lifecycle& lifecycle) {
  const int state = store.read([](const AgentState& s) { return s.State; });
  if (state > StateBooting) {
    logLine("Not running boot bundle because state is already >= StateOperational");
    (void)lifecycle.reportFinalState();  // each failed report has logged itself
  } else {
    lifecycle.doBootBundle();
  }
}

void enterMainLoop(Channel<bool>& finalStateReported) {
  logLine("Entering main loop");
  os::reportServiceRunning();
  (void)finalStateReported.send(true);  // false once closed: nobody waits any more
}

}  // namespace wdl::core
