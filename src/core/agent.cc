// Start-up of the agent, one function per group of steps, in the order they run.
#include "core/agent.h"

#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audit/log_entry.h"
#include "base/log.h"
#include "core/service.h"
#include "core/version.h"
#include "exec/dummy_script.h"
#include "exec/script_env.h"
#include "localapi/debug_cookbook_routes.h"
#include "localapi/metrova_routes.h"
#include "localapi/run_routes.h"
#include "localapi/upgrade_routes.h"
#include "login/login_policy.h"
#include "os/script_launcher.h"
#include "os/service.h"

namespace wdl::core {

Agent::Agent(os::Os& os, std::shared_ptr<WriteCloser> console,
             std::shared_ptr<WriteCloser> errorConsole, Clock& clock)
    : os(os),
      clock(clock),
      console(std::move(console)),
      errorConsole(std::move(errorConsole)),
      state(os) {}

void Agent::fatalLine(const std::string& message) {
  logLine(options.selfcheck ? "Self-check failed: " + message : message);
  os.exit(1);
  std::abort();  // not reached: exit() does not return
}

namespace {

// Where settings changed while the agent runs are saved: a self-check leaves the state file alone.
std::string savedStateFile(const Agent& agent) {
  return agent.options.selfcheck ? "" : agent.options.boot;
}

// Parses the command line and answers -version. Returns the exit status when the process ends.
std::optional<int> parseCommandLine(Agent& agent, const std::vector<std::string>& args) {
  ParsedOptions parsed = parseOptions(args, agent.paths.defaultStateFile);
  if (parsed.exit) {
    (void)agent.errorConsole->write(parsed.errorText);  // the exit status tells the rest
    return parsed.exitStatus;
  }
  agent.options = std::move(parsed.options);
  if (agent.options.version) {
    (void)agent.console->write(versionText() + "\n");  // nowhere else to say it
    return 0;
  }
  agent.wdVersion = shortVersion(versionText());
  return std::nullopt;
}

// Keeps audit text in the spool under the data directory, resuming what an earlier process left,
// unless the cap is 0. An unreadable cap is logged and the default used.
void startAuditSpool(Agent& agent) {
  constexpr uint64_t kDefaultMb = 64;
  uint64_t mb = kDefaultMb;
  const std::string& text = agent.options.auditSpoolMb;
  if (std::from_chars(text.data(), text.data() + text.size(), mb).ec != std::errc() ||
      std::to_string(mb) != text) {
    logf("Option audit_spool_mb %q is not a number of MiB; using %d\n", text, kDefaultMb);
    mb = kDefaultMb;
  }
  if (mb == 0) return;
  agent.ad->UseSpool(agent.os, joinPath(agent.paths.wdlVar, "audit-spool"), mb << 20);
}

// Points the log at the console and introduces the agent.
void setUpLogging(Agent& agent) {
  agent.ad = audit::Daemon::NewDaemon();
  // A self-check runs beside the agent and must not take over the agent's spooled entries. A
  // start that will stop for a missing option spools nothing: a crash-looping agent would
  // otherwise leave one log entry a start, for the platform to get all at once after the fix.
  if (!agent.options.selfcheck && requiredPlatformOptionsGiven(agent.options, agent.os)) {
    startAuditSpool(agent);
  }
  // The log goes to the platform with a copy to the console; in self-check mode it stays on
  // standard error and no log entry exists.
  if (!agent.options.selfcheck) {
    agent.logAuditEntry = audit::startLogAuditEntry(*agent.ad, agent.wdVersion, agent.os.pid(),
                                                    carriageReturnAdder(agent.console));
  }
  logLine(versionText());
  logLine("Wendrel10 == Wendrelmo == WDL :-)");
  logf("Operating system type: %s", osType);
  if (Result<std::string> user = agent.os.currentUser(); user.ok()) {
    logf("Running as user: %s", *user);
  }
  if (agent.options.selfcheck) logLine("WDL running in self-check mode: talk to PX then exit");
}

void writePidFile(Agent& agent) {
  const std::string& path = agent.options.pidfile;
  if (path.empty()) return;
  (void)agent.os.removeFile(path);  // an old file is replaced; a failure shows in the create
  Result<std::unique_ptr<os::WritableFile>> file = agent.os.createFile(path, 0666);
  if (!file.ok()) agent.fatalError("Can't create pidfile %s: %s", path, file.error().message());
  if (Error err = (*file)->write(printf_format::sprintf("%d\n", agent.os.pid()))) {
    agent.fatalError("Can't write to pidfile %s: %s", path, err.message());
  }
  (void)(*file)->close();  // the pid is written; a local file's close loses nothing more
}

// From here on the log's console copy goes to the file instead.
void switchToLogFile(Agent& agent) {
  const std::string& path = agent.options.logfile;
  if (path.empty()) return;
  logf("Switching logging to %s", path);
  Result<std::shared_ptr<WriteCloser>> file = openAppendFile(path, 0664);
  if (!file.ok()) agent.fatalError("Can't create log file %s: %s", path, file.error().message());
  if (agent.logAuditEntry) {
    agent.logAuditEntry->Tee(*file);
  } else {
    stdLog().setOutput(*file);  // self-check mode: the file takes the place of standard error
  }
  logLine("Wendrel10 has started logging here");
}

// What a roll-back of a self-upgrade left to say, once the log reaches its file.
void logRollBackNotes() {
  for (const std::string& note : os::takeRollBackNotes()) logLine(note);
}

void resolveIdentity(Agent& agent) {
  for (const std::string& warning : agent.environmentWarnings) logLine(warning);
  if (Error err = resolvePlatformOptions(agent.options, agent.os)) agent.fatalLine(err.message());
  agent.self.setAgentId(agent.options.clientId, agent.options.clientSecret);
}

void loadPersistedState(Agent& agent) {
  // The self-check must leave the state file alone: it runs from a fresh record.
  agent.state.loadState(savedStateFile(agent), agent.options.clientId);
  agent.finalStateReported = std::make_unique<Channel<bool>>(1);
  if (agent.options.debug) agent.state.setLogLevel(1);  // saved with the next save
  if (agent.state.debugEnabled()) logLine("Log level set to debug");
}

void createSpoolDirs(Agent& agent) {
  if (Error err = initAttachmentSpoolDir(agent.os, agent.paths)) {
    agent.fatalError("Failed to create  dir for attachments: %s", err.message());
  }
  if (Error err = initCookbookSpoolDir(agent.os, agent.paths)) {
    agent.fatalError("Failed to create spool dir for cookbooks: %s", err.message());
  }
  if (Error err = initScriptSpoolDir(agent.os, agent.paths)) {
    agent.fatalError("Failed to create spool dir for scripts: %s", err.message());
  }
}

// Creates the API client and waits until it holds a token.
void createPlatformClient(Agent& agent) {
  const Options& options = agent.options;
  logf("Connecting to %s", options.apiHostname);
  pxclient::ClientDeps deps;
  deps.clock = &agent.clock;
  deps.dispatch = &agent.routerHandlers;
  deps.noProxy = options.noProxy;
  agent.pallix =
      pxclient::NewClient(options.apiHostname, options.account, agent.wdVersion, std::move(deps));
  if (agent.state.debugEnabled()) agent.pallix->SetDebug(true);
  if (Error err = agent.pallix->SetProxy(options.httpProxy)) agent.fatalLine(err.message());
  agent.pallix->StartAuth(options.clientId, options.clientSecret);
  agent.pallix->SetMetrovaHostname(
      agent.state.read([](const AgentState& s) { return s.MetrovaHostname; }));
}

void waitForToken(Agent& agent) {
  const Clock::TimePoint start = agent.clock.now();
  while (!agent.pallix->AuthOK()) {
    if (agent.options.selfcheck && agent.clock.now() - start >= std::chrono::seconds(10)) {
      agent.fatalLine("Failed to authorize with pallix");
    }
    agent.clock.sleep(std::chrono::milliseconds(100));
  }
}

void openRecording(Agent& agent) {
  const std::string& path = agent.options.record;
  if (path.empty()) return;
  Result<std::shared_ptr<WriteCloser>> file = openAppendFile(path, 0666);
  if (!file.ok()) {
    logf("Error opening recording file: %s, ignoring....", file.error().message());
    return;
  }
  (void)(*file)->write("// { method, uri, reqBody, respBody }\n");
  agent.pallix->RecordHttp(*file);
}

// Finds the instance, hands it to the audit daemon and the tags, and declares the agent.
void establishSelf(Agent& agent) {
  agent.calls = std::make_unique<lifecycle::PlatformCalls>(lifecycle::PlatformCallsDeps{
      agent.pallix, &agent.self, versionText(), lifecycle::metadataAddressSetting(),
      lifecycle::metadataHttpGet()});
  lifecycle::EstablishDeps& deps = agent.establish;
  deps.calls = agent.calls.get();
  deps.clock = &agent.clock;
  deps.selfCheck = agent.options.selfcheck;
  deps.setAuditClient = [ad = agent.ad](std::shared_ptr<pxclient::Client> client) {
    ad->SetClient(std::move(client));
  };
  deps.setAuditSelfHref = [ad = agent.ad](const std::string& href) { ad->SetSelfHref(href); };
  deps.tags = &agent.tags;
  if (Error err = lifecycle::establishSelf(deps)) {
    agent.fatalError("Failed to find and declare self to platform: %s", err.message());
  }
}

// The keep-alive reporter exists before the lifecycle, whose decommission sends the death notice
// through it; it starts its calls once the router connection is opened.
void createKeepAlive(Agent& agent) {
  lifecycle::KeepAliveDeps deps;
  deps.cloudSpecificAttr = [a = &agent] { return a->self.findCloudSpecificAttr(); };
  // The hooks are in place before the reporter starts (prepareReEstablishment).
  deps.reEstablishSelf = [a = &agent] {
    lifecycle::reEstablishSelf(a->establish, *a->reEstablishHooks);
  };
  deps.clock = &agent.clock;
  agent.keepAlive = std::make_unique<lifecycle::KeepAliveDaemon>(std::move(deps));
}

// The lifecycle is made before monitoring and Docker, whose hooks it reaches when the instance
// ends or a restart is asked for.
void createLifecycleParts(Agent& agent) {
  LifecycleWiring w;
  w.clock = &agent.clock;
  w.os = &agent.os;
  w.state = &agent.state;
  w.stateFile = agent.options.boot;
  w.norr = agent.options.norr;
  w.paths = &agent.paths;
  w.debugCookbookPath = &agent.debugCookbookPath;
  w.self = &agent.self;
  w.calls = agent.calls.get();
  w.pallix = agent.pallix;
  w.ad = agent.ad;
  w.keepAlive = agent.keepAlive.get();
  w.stopMonitoring = [stop = &agent.stopMonitoring] {
    if (*stop) (*stop)();
  };
  w.osService = [os = &agent.os, termination = &agent.termination] {
    osService(*os, *termination);
  };
  w.finalStateReported = agent.finalStateReported.get();
  w.startTime = agent.startTime;
  w.routerHandlers = &agent.routerHandlers;
  createLifecycle(w, agent.lifecycle);
}

// Opens the router connection; every new connection restarts managed-login handling unless the
// user switched it off.
void startRouterConnection(Agent& agent) {
  agent.pallix->SetOnWebsocketConnect([&state = agent.state] {
    std::string enableLogin = state.read([](const AgentState& s) { return s.EnableLogin; });
    if (enableLogin != "off") login::startLoginPolicy();
    os::reportRouterConnected();
  });
  agent.pallix->StartWebsocket();
}

// Monitoring's control exists from the start, so its endpoints answer "monitoring not
// initialized" until setUpMonitoring finds an id and a host.
void createMonitoringControl(Agent& agent) {
  agent.metrovaStore = std::make_unique<StateMetrovaStore>(agent.state, savedStateFile(agent));
  monitoring::MetrovaControlDeps deps;
  deps.store = agent.metrovaStore.get();
  deps.client = agent.pallix;
  deps.tags = &agent.tags;
  deps.account = agent.options.account;
  deps.baseEnv = os::osGetBaseEnv();
  deps.clock = &agent.clock;
  agent.metrova = std::make_unique<monitoring::MetrovaControl>(std::move(deps));
  agent.stopMonitoring = [control = agent.metrova.get()] { control->Shutdown(); };
}

void prepareReEstablishment(Agent& agent) {
  agent.reEstablishHooks = std::make_unique<lifecycle::ReEstablishHooks>(
      [lifecycle = agent.lifecycle.lifecycle.get()] { return lifecycle->reportFinalState(); },
      [control = agent.metrova.get()] {
        std::shared_ptr<monitoring::Daemon> mon = control->mon();
        return mon && mon->Features() > 0;
      });
}

void setUpMonitoring(Agent& agent) {
  std::optional<pxclient::Instance> self = agent.self.instance();
  agent.metrova->setupMonitoring(self ? *self : pxclient::Instance());
}

// Docker tracking's set-up and the hook of its endpoint, before the local interface starts.
void prepareDockerTracking(Agent& agent) {
  DockerWiring& docker = agent.docker;
  docker.state = &agent.state;
  docker.stateFile = savedStateFile(agent);
  docker.rootDir = agent.options.rootfs;
  docker.tags = &agent.tags;
  docker.monitoringDaemon = [control = agent.metrova.get()] { return control->mon(); };
  docker.lifecycle = agent.lifecycle.lifecycle.get();
  agent.wdl.addDockerRoutes = prepareDocker(docker);
}

// The local listener and proxy with the local API behind it; a port chosen by the system is kept
// in the state so later starts listen on the same one.
void startLocalInterface(Agent& agent) {
  localapi::ListenAddress saved = agent.state.read([](const AgentState& s) {
    return localapi::ListenAddress{s.IpAddr, s.Port};
  });
  Result<localapi::ListenAddress> listen = localapi::listenAddress(agent.options.listen, saved);
  if (!listen.ok()) agent.fatalLine(listen.error().message());
  agent.settings = std::make_unique<StateSettings>(agent.state, savedStateFile(agent));
  localapi::LocalListenerDeps listener;
  listener.platform = agent.pallix->platformAccess();
  listener.clock = &agent.clock;
  agent.localListener = std::make_shared<localapi::LocalListener>(std::move(listener));
  localapi::WdlDeps& deps = agent.wdl;
  deps.proc.versionText = versionText();
  deps.proc.version = agent.wdVersion;
  deps.proc.agentId = agent.self.agentId();
  deps.proc.settings = agent.settings.get();
  deps.proc.os = &agent.os;
  deps.proc.setDebug = [&agent](bool debug) {
    agent.pallix->SetDebug(debug);
    const std::unique_ptr<docker::DockerSetup>& docker = agent.docker.setup;
    if (std::shared_ptr<docker::Daemon> tracker = docker ? docker->tracker() : nullptr)
      tracker->SetDebug(debug);
  };
  deps.settings = agent.settings.get();
  deps.addUpgradeRoutes = [&agent](localapi::Router& router) {
    localapi::UpgradeDeps upgrade;
    upgrade.versionText = versionText();
    upgrade.logEntry = agent.logAuditEntry ? agent.logAuditEntry : stdLog().output();
    upgrade.stdErr = agent.errorConsole;
    upgrade.flushAuditEntries = [ad = agent.ad] { ad->FlushAuditEntries(); };
    upgrade.clock = &agent.clock;
    upgrade.osExecSelf = [handOver = HandOverWiring{&agent.os, &agent.termination, agent.args,
                                                    agent.localListener}](const std::string& path) {
      osExecSelf(handOver, path);
    };
    localapi::addUpgradeRoutes(router, std::move(upgrade));
  };
  deps.addDebugCookbookRoutes = [&agent](localapi::Router& router) {
    localapi::addDebugCookbookRoutes(router, agent.debugCookbookPath);
  };
  deps.addRunRoutes = [a = &agent](localapi::Router& router) {
    localapi::RunDeps run;
    run.createAuditEntry = localapi::defaultCreateAuditEntry(
        [ad = a->ad](const std::string& summary) { return ad->NewAuditEntry(summary); }, &a->clock);
    run.post = [pallix = a->pallix](const std::string& uri, const std::string& type,
                                    const std::string& body) {
      return pallix->Post(uri, type, body);
    };
    run.run = [runner = a->lifecycle.runner.get()](const exec::ExecutableBundle& b, bool boot) {
      return runner->Run(b, boot);
    };
    localapi::addRunRoutes(router, std::move(run));
  };
  deps.addMetrovaRoutes = [control = agent.metrova.get()](localapi::Router& r) {
    localapi::addMetrovaRoutes(r, *control);
  };
  agent.wdlRouter = localapi::createWdlHTTPHandler(deps);
  // A listener that did not start is logged; the agent goes on without it.
  agent.localListener->start(listen->address, listen->port, agent.wdlRouter->handler());
  agent.state.update([port = agent.localListener->port()](AgentState& s) {
    if (s.Port == 0) s.Port = port;
  });
}

// A script that does nothing, so that a PowerShell that cannot start shows in the log before the
// first runlist needs it.
void runDummyScript(Agent& agent) {
  if (agent.options.norr) return;
  const std::map<std::string, std::string> extra =
      agent.state.read([](const AgentState& s) { return s.ScriptExtraEnv; });
  exec::runDummyScript(agent.os, agent.paths.scriptSpoolDir,
                       exec::createScriptEnv(os::osGetBaseEnv(), extra, {}, {}),
                       agent.logAuditEntry);
}

// In self-check mode the router test ends the run.
void finishSelfCheck(Agent& agent) {
  if (!agent.options.selfcheck) return;
  if (Error err = agent.pallix->WSSelfCheck()) {
    agent.fatalError("Websocket self-test failed: %s", err.message());
  }
  logLine("Self-check succeeded");
  agent.os.exit(0);
}

}  // namespace

void connectToPlatform(Agent& agent) {
  createPlatformClient(agent);
  waitForToken(agent);
  openRecording(agent);
  establishSelf(agent);
  createKeepAlive(agent);
  createLifecycleParts(agent);  // the router handlers exist before the first router message
  createMonitoringControl(agent);
  prepareReEstablishment(agent);
  startRouterConnection(agent);
  (void)agent.keepAlive->Start();  // false when it has nothing to do, with a log line
  prepareDockerTracking(agent);
  startLocalInterface(agent);
  finishSelfCheck(agent);
  setUpMonitoring(agent);
  setupDockerd(agent.docker);
  agent.localListener->writeSecretFile(agent.os, agent.paths.wdlVar, agent.paths.secretFile);
  startStatsWorker(*agent.lifecycle.stats);
  runDummyScript(agent);
  installTerminationHandler(*agent.lifecycle.lifecycle, agent.termination);
  runBootOrReportFinalState(agent.state, *agent.lifecycle.lifecycle);
  enterMainLoop(*agent.finalStateReported);
}

std::optional<int> startAgent(Agent& agent, const std::vector<std::string>& args) {
  agent.startTime = agent.clock.wallNow();
  agent.paths = resolvePaths(agent.os);
  if (std::optional<int> status = parseCommandLine(agent, args)) return status;
  if (std::optional<int> status = serviceCommand(
          {&agent.options, &agent.paths, &agent.os, agent.console.get(), agent.errorConsole.get()}))
    return status;
  // The audit daemon's threads start next; from then on the environment stays as it is.
  agent.environmentWarnings = exportOptionsToEnvironment(agent.options, agent.os);
  setUpLogging(agent);
  writePidFile(agent);
  switchToLogFile(agent);
  logRollBackNotes();
  resolveIdentity(agent);
  loadPersistedState(agent);
  createSpoolDirs(agent);
  return std::nullopt;
}

namespace {

int runAgentProcess(os::Os& os, const std::vector<std::string>& args) {
  Agent agent(os, stdoutWriter(), stderrWriter());
  agent.args = args;
  prepareService(agent.os, agent.termination);
  if (std::optional<int> status = startAgent(agent, args)) return *status;
  connectToPlatform(agent);
  // All further work happens in background threads; the process ends through them.
  std::promise<void> never;
  never.get_future().wait();
  return 0;
}

}  // namespace

int runAgent(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == os::kServiceHandoverArg) return os::runServiceHandover(args);
  int status = 0;
  const bool dispatched = os::serviceDispatch([&] {
    ServiceOs serviceOs(os::defaultOs());
    status = runAgentProcess(serviceOs, args);
    serviceOs.exit(status);
  });
  return dispatched ? status : runAgentProcess(os::defaultOs(), args);
}

}  // namespace wdl::core
