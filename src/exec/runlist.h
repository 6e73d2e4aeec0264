// Running one runlist from start to end: its audit entry with the banner, status and summary
// lines users read on the platform, the downloads it needs, then each executable under
// PowerShell with its output streamed into the entry. The thread workers call it for every
// queued bundle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit_entry.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/prefix_writer.h"
#include "exec/executable_bundle.h"
#include "exec/running_scripts.h"
#include "os/os.h"

namespace wdl::exec {

// One script to start: the script file, its environment ("NAME=value" each), working directory and
// the two writers of its output.
struct ScriptLaunch {
  std::string fileName;
  std::vector<std::string> env;
  std::string dir;
  std::shared_ptr<Writer> stdoutWriter;
  std::shared_ptr<Writer> stderrWriter;
  std::stop_token terminate;  // requested: SIGTERM to the script's process group
  std::stop_token kill;       // requested: SIGKILL to it
};

// What a run needs from the rest of the agent. Every function must be set.
struct RunlistDeps {
  Clock* clock = nullptr;  // start times (wall clock) for the entry's lines
  os::Os* os = nullptr;    // working directories
  std::string scriptSpoolDir;
  bool norr = false;  // write "printenv" scripts in place of the real ones
  const std::atomic<bool>* sigtermReceived = nullptr;  // the agent is stopping
  RunningScripts* runningScripts = nullptr;  // null: scripts are not ended with the agent
  std::function<bool()> debugEnabled;
  std::function<std::shared_ptr<audit::AuditEntry>(uint64_t id, const std::string& summary)>
      newAuditEntryWithId;
  std::function<std::string()> selfHref;  // empty while the instance is not known
  // The instance's raw input settings, to show a sensitive input's credential reference.
  std::function<std::map<std::string, std::string>()> instanceInputs;
  // Downloads and caches.
  std::function<Error(const std::vector<ScrivletAttachment>&)> downloadAttachments;
  std::function<Error(const std::vector<CookbookSequence>&, const std::vector<std::string>&)>
      downloadCookbooks;
  std::function<Error(const std::vector<ScrivletAttachment>&, const std::string& dir)>
      linkAttachments;
  std::function<Result<std::string>(const std::string& name, const std::vector<CookbookSequence>&)>
      findCookbookRecipe;
  // Inputs and environment: parameters from a Scrivlet's parameters or a recipe's attributes,
  // their log and entry lines, and the merged environment.
  std::function<std::map<std::string, std::string>(const std::map<std::string, Json>& attributes)>
      recipeParameters;
  std::function<void(const std::map<std::string, std::string>& params, const InputFlagMap& flags,
                     audit::AuditEntry& ae)>
      logScriptParameters;
  std::function<std::vector<std::string>(const std::map<std::string, std::string>& params,
                                         const std::map<std::string, std::string>& special)>
      createScriptEnv;
  // Writing and running scripts. execScrivlet returns once the script has ended and both of its
  // output streams have reached end of file: none for exit code 0, else the exit or start error.
  std::string execExt = ".ps1";
  std::function<Error(const std::string& fileName, const std::string& text)> writeScript;
  std::function<Error(const ScriptLaunch&)> execScrivlet;
};

// The packages (white-space separated words of every Scrivlet's Packages, each once, in no
// particular order) and the attachments of the whole runlist, in runlist order.
void getPackagesAttachments(const ExecutableBundle& bundle, std::vector<std::string>& packages,
                            std::vector<ScrivletAttachment>& attachments);

// The environment as the debug log shows it: a sensitive input shows its credential reference
// when its raw setting is one, else "<value hidden>".
std::vector<std::string> shownEnvironment(const std::vector<std::string>& env,
                                          const std::map<std::string, std::string>& params,
                                          const InputFlagMap& flags,
                                          const std::map<std::string, std::string>& rawInputs);

inline const Error errorMissingSelfHref = Error::New("Internal failure due to missing self-href");

class RunlistRunner {
 public:
  explicit RunlistRunner(RunlistDeps deps) : deps_(std::move(deps)) {}

  // Runs the whole runlist. None when every executable succeeded (or the agent started stopping);
  // execBundleScriptError when a script failed (entry closed with "Stranded: " or "Aborted: ");
  // any other error when preparing the run failed (the entry stays open).
  Error Run(const ExecutableBundle& bundle, bool boot);

 private:
  RunlistDeps deps_;
};

}  // namespace wdl::exec
