#include "core/lifecycle_wiring.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "core/service.h"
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

lifecycle::LifecycleStateAccess stateAccess(Agent& agent) {
  StateStore& store = agent.state;
  lifecycle::LifecycleStateAccess access;
  access.state = [&store] { return store.read([](const AgentState& s) { return s.State; }); };
  access.setState = [&store](int state) { store.update([&](AgentState& s) { s.State = state; }); };
  access.shutdownKind = [&store] {
    return store.read([](const AgentState& s) { return s.ShutdownKind; });
  };
  access.setShutdownKind = [&store](const std::string& kind) {
    store.update([&](AgentState& s) { s.ShutdownKind = kind; });
  };
  access.save = [&agent] { agent.state.saveState(agent.options.boot); };
  return access;
}

// Downloads, caches, inputs, environment and the launcher are the scripts subsystem's. The files
// object is owned by the runner's functions, so it lives as long as the runner.
void useScripting(Agent& agent, exec::RunlistDeps& d) {
  auto f = std::make_shared<exec::RunlistFiles>(agent.os, agent.paths.attachmentSpoolDir,
                                                agent.paths.cookbookSpoolDir,
                                                agent.debugCookbookPath);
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
  Agent* a = &agent;
  d.logScriptParameters = [a](const exec::StringMap& params, const exec::InputFlagMap& flags,
                              audit::AuditEntry& ae) {
    std::optional<pxclient::Instance> instance = a->self.instance();
    exec::logScriptParameters(params, flags, ae,
                              instance ? instance->Inputs() : exec::StringMap{});
  };
  d.createScriptEnv = [a](const exec::StringMap& params, const exec::StringMap& special) {
    exec::StringMap extra = a->state.read([](const AgentState& s) { return s.ScriptExtraEnv; });
    return exec::createScriptEnv(os::osGetBaseEnv(), extra, params, special);
  };
  d.execExt = std::string(os::osExecExt);
  d.writeScript = [](const std::string& file, const std::string& text) {
    return os::osWriteScript(file, text);
  };
  d.execScrivlet = [](const exec::ScriptLaunch& l) {
    return os::osExecScrivlet(l.fileName, l.env, l.dir, l.stdoutWriter, l.stderrWriter,
                              l.terminate, l.kill);
  };
}

}  // namespace

void createLifecycle(Agent& agent) {
  Agent* a = &agent;
  auto runningScripts = std::make_shared<exec::RunningScripts>();

  lifecycle::LifecycleDeps ld;
  ld.clock = &agent.clock;
  ld.osType = std::string(osType);
  ld.state = stateAccess(agent);
  ld.fetchSpecialBundle = [a](const std::string& which) {
    return a->calls->fetchSpecialBundle(which);
  };
  ld.reportState = [a](const std::string& s, const std::string& kind) {
    return a->calls->reportState(s, kind);
  };
  ld.heldSelf = [a] { return a->self.instance(); };
  ld.lookupSelf = [a] { return a->pallix->Self(); };
  ld.newAuditEntry = [a](const std::string& summary) { return a->ad->NewAuditEntry(summary); };
  ld.flushAuditEntries = [a] { a->ad->FlushAuditEntries(); };
  ld.enqueueBundle = [a](exec::ExecutableBundle b, bool boot) {
    return a->queues->EnqueueBundle(std::move(b), boot);
  };
  ld.queueCount = [a] { return a->queues->queueCount(); };
  ld.endScripts = [runningScripts] {
    runningScripts->endAll(kScriptEndGrace, kScriptKillWait);
  };
  ld.stopMonitoring = [a] {
    if (a->stopMonitoring) a->stopMonitoring();
  };
  ld.keepAliveDecommission = [a] { a->keepAlive->Decommission(); };
  ld.osShutdown = [](const std::string& kind) { return os::osShutdown(kind); };
  ld.osService = [a] { osService(*a); };
  ld.exit = [a](int status) { a->os.exit(status); };
  ld.finalStateReported = agent.finalStateReported.get();
  agent.lifecycle = std::make_unique<lifecycle::Lifecycle>(std::move(ld));

  exec::RunlistDeps rd;
  rd.clock = &agent.clock;
  rd.os = &agent.os;
  rd.scriptSpoolDir = agent.paths.scriptSpoolDir;
  rd.norr = agent.options.norr;
  rd.sigtermReceived = &agent.lifecycle->sigtermReceived();
  rd.runningScripts = runningScripts.get();  // kept alive by the termination handler's hook
  rd.debugEnabled = [a] { return a->state.debugEnabled(); };
  rd.newAuditEntryWithId = [a](uint64_t id, const std::string& summary) {
    return a->ad->NewAuditEntryWithId(id, summary);
  };
  rd.selfHref = [a] { return a->self.SelfHref(); };
  rd.instanceInputs = [a] {
    std::optional<pxclient::Instance> instance = a->self.instance();
    return instance ? instance->Inputs() : std::map<std::string, std::string>{};
  };
  useScripting(agent, rd);
  agent.runner = std::make_unique<exec::RunlistRunner>(std::move(rd));
  agent.queues = std::make_unique<exec::ThreadQueues>(
      agent.lifecycle->sigtermReceived(),
      [a](const exec::ExecutableBundle& b, bool boot) { return a->runner->Run(b, boot); });

  lifecycle::StatsDeps sd;
  sd.clock = &agent.clock;
  sd.agentId = agent.self.agentId();
  sd.versionText = versionText();
  sd.startTime = agent.startTime;
  sd.hostname = [a] {
    Result<std::string> name = a->os.hostname();
    return name.ok() ? *name : std::string();
  };
  sd.memoryBytes = [] { return os::processMemoryBytes(); };
  sd.authOK = [a] { return a->pallix->AuthOK(); };
  sd.debugEnabled = [a] { return a->state.debugEnabled(); };
  sd.wsSendRaw = [a](const std::string& text) { return a->pallix->WSSendRaw(text); };
  agent.stats = std::make_unique<lifecycle::Stats>(std::move(sd));

  lifecycle::RouterHandlerDeps& hd = agent.routerDeps;
  hd.lifecycle = agent.lifecycle.get();
  hd.osType = std::string(osType);
  hd.enqueueBundle = [a](exec::ExecutableBundle b, bool boot) {
    return a->queues->EnqueueBundle(std::move(b), boot);
  };
  hd.fetchExecutableBundle = [a](const Json& data) { return a->calls->fetchExecutableBundle(data); };
  hd.setShutdownKind = stateAccess(agent).setShutdownKind;
  hd.updateLoginPolicy = [](const Json& data) { login::updateLoginPolicy(data); };
  hd.stats = agent.stats.get();
  lifecycle::registerLifecycleHandlers(agent.routerHandlers, hd);
}

void startStatsWorker(Agent& agent) { agent.stats->startWorker(); }

void installTerminationHandler(Agent& agent) {
  auto signals = std::make_shared<Channel<int>>(1);
  Result<std::unique_ptr<os::SignalNotifier>> notifier =
      os::notifySignals(signals, {os::kSigTerm, os::kSigInt, os::kSigPipe});
  if (!notifier.ok()) {
    logf("Failed to install the termination handler: %s", notifier.error());
    return;
  }
  agent.signalNotifier = std::move(*notifier);
  agent.lifecycle->setupShutdownSignal(signals);
  MutexLock lock(agent.terminationMu);
  agent.terminationSignals = signals;
}

void runBootOrReportFinalState(Agent& agent) {
  const int state = agent.state.read([](const AgentState& s) { return s.State; });
  if (state > StateBooting) {
    logLine("Not running boot bundle because state is already >= StateOperational");
    (void)agent.lifecycle->reportFinalState();  // each failed report has logged itself
  } else {
    agent.lifecycle->doBootBundle();
  }
}

void enterMainLoop(Agent& agent) {
  logLine("Entering main loop");
  os::reportServiceRunning();
  (void)agent.finalStateReported->send(true);  // false once closed: nobody waits any more
}

}  // namespace wdl::core
