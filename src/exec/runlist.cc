#include "exec/runlist.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "base/libc.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "exec/thread_queues.h"

namespace wdl::exec {

namespace {

// The parameter lines in script_env.cc spell out the same "*PX>" start as a literal, so a change
// here has to be made there too for the entry to stay uniform.
const std::string kAuditPrefix = "*PX> ";
// The parentheses matter: with braces this would be a list of two characters instead of 80
// asterisks.
const std::string kBanner(80, '*');

// Empty parts keep their separators: {"a", "", "b"} with ", " gives "a, , b". An empty list gives
// "".
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "2024-03-01 14:05:09 UTC" in local time.
std::string startTimeText(Clock::WallTime t) {
  return localSecondsWithZone(std::chrono::system_clock::to_time_t(t));
}

// A blank after "#!" when none follows, so PowerShell reads the interpreter line as a comment
// whose options the launcher still finds. A text of "#!" alone has nothing to separate.
std::string withBlankAfterShebang(const std::string& text) {
  // The size test also guards the read of text[2]. "#!/bin/sh" becomes "#! /bin/sh", and "#!
  // /bin/sh" stays as it is.
  if (text.size() > 2 && text.compare(0, 2, "#!") == 0 && text[2] != ' ') {
    return "#! " + text.substr(2);
  }
  return text;
}

// Removes the run's working directories when the run ends, however it ends.
class WorkingDirs {
 public:
  WorkingDirs() = default;
  // A copy would delete the same directories at its own end, possibly while the run still works in
  // them.
  WorkingDirs(const WorkingDirs&) = delete;
  WorkingDirs& operator=(const WorkingDirs&) = delete;
  ~WorkingDirs() {
    for (const std::string& dir : dirs_) {
      std::error_code ec;
      // The overload with an error code is used because an exception leaving a destructor would
      // terminate the process. A directory that can't be removed is logged and the loop goes on to
      // the next.
      std::filesystem::remove_all(dir, ec);
      if (ec) logf("    Failed removing %s: %s", dir, ec.message());
    }
  }
  void add(std::string dir) { dirs_.push_back(std::move(dir)); }

 private:
  std::vector<std::string> dirs_;
};

// Passes writes on to an audit entry.
class EntryWriter : public Writer {
 public:
  explicit EntryWriter(std::shared_ptr<audit::AuditEntry> ae) : ae_(std::move(ae)) {}
  Error write(std::string_view data) override {
    ae_->WriteString(data);
    return Error();
  }

 private:
  // Shared, so the entry lives at least as long as a writer the launcher may still hold.
  std::shared_ptr<audit::AuditEntry> ae_;
};

}  // namespace

void getPackagesAttachments(const ExecutableBundle& bundle, std::vector<std::string>& packages,
                            std::vector<ScrivletAttachment>& attachments) {
  // The set drops repeats across Scrivlets: "b a" and "a c" together give a, b, c. Runs of blanks
  // or an empty Packages text add no words.
  std::set<std::string> unique;
  for (const ExecutableInstantiation& ei : bundle.Executables) {
    if (!ei.Scrivlet) continue;
    std::istringstream words(ei.Scrivlet->Packages);
    for (std::string word; words >> word;) unique.insert(word);
    attachments.insert(attachments.end(), ei.Scrivlet->Attachments.begin(),
                       ei.Scrivlet->Attachments.end());
  }
  // Packages are replaced, but attachments were appended above, so a caller wanting just this
  // bundle's attachments passes an empty vector.
  packages.assign(unique.begin(), unique.end());
}

std::vector<std::string> shownEnvironment(const std::vector<std::string>& env,
                                          const std::map<std::string, std::string>& params,
                                          const InputFlagMap& flags,
                                          const std::map<std::string, std::string>& rawInputs) {
  std::vector<std::string> shown;
  shown.reserve(env.size());
  for (const std::string& entry : env) {
    // Cuts at the first '=', so "A=b=c" has the name A. An entry without '=' is taken whole as its
    // name.
    const std::string name = entry.substr(0, entry.find('='));
    // Hiding applies to the script's own inputs; a variable from another source is shown in full,
    // whatever the flags say about its name.
    if (params.count(name) == 0 || !sensitiveInput(flags, name)) {
      shown.push_back(entry);
      continue;
    }
    auto raw = rawInputs.find(name);
    const bool credential =
        raw != rawInputs.end() && raw->second.find("cred:") != std::string::npos;
    // The entry's actual value is not used here: a raw setting "cred:DB" shows as "NAME=cred:DB",
    // any other as hidden.
    shown.push_back(name + "=" + (credential ? raw->second : "<value hidden>"));
  }
  return shown;
}

Error RunlistRunner::Run(const ExecutableBundle& bundle, bool boot) {
  const RunlistPolicy policy = bundle.RunlistPolicy.value_or(RunlistPolicy{});
  std::shared_ptr<audit::AuditEntry> ae = deps_.newAuditEntryWithId(
      bundle.AuditId, printf_format::sprintf("Starting runlist %s", policy.Name));
  const std::string displayName = policy.Name.empty() && boot ? "boot" : policy.Name;
  const std::string starting =
      printf_format::sprintf("Starting runlist '%s' with %d executables on thread '%s'",
                             displayName, bundle.Executables.size(), policy.Thread);
  logLine("*** " + starting);
  ae->WriteString(kBanner + "\n" + kAuditPrefix + starting + " ***\n");

  std::vector<std::string> packages;
  std::vector<ScrivletAttachment> attachments;
  getPackagesAttachments(bundle, packages, attachments);
  logf("    OS packages to install: %+v", packages);
  const std::string pxPackages = join(packages, " ");

  // A run that ends before its scripts do says why in its entry and closes it, so the daemon can
  // retire it like any finished run's.
  auto abandon = [&ae](Error err) {
    ae->Printf("%sStatus: FAILED with %s\n", kAuditPrefix, err.message());
    ae->Close();
    return err;
  };
  if (Error err = deps_.downloadAttachments(attachments)) {
    logLine("    Failed downloading attachments");
    return abandon(err);
  }
  if (Error err = deps_.downloadCookbooks(bundle.Cookbooks, bundle.DeponaServers)) {
    logLine("    Failed downloading cookbooks");
    return abandon(err);
  }
  const std::string selfHref = deps_.selfHref();
  if (selfHref.empty()) {
    logLine("    Internal failure due to missing self-href");
    return abandon(errorMissingSelfHref);
  }

  WorkingDirs workingDirs;
  auto stdoutWriter = std::make_shared<EntryWriter>(ae);
  auto stderrWriter = std::make_shared<prefixWriter>("STDERR> ", stdoutWriter);
  std::vector<std::string> names(bundle.Executables.size());
  Clock& clock = *deps_.clock;

  for (size_t ix = 0; ix < bundle.Executables.size(); ++ix) {
    if (deps_.sigtermReceived->load() && policy.Thread != "decommission") {
      logf("    Skipping execution of rest of runlist '%s' because we got a signal to halt.\n",
           displayName);
      break;
    }
    const ExecutableInstantiation& ei = bundle.Executables[ix];
    const Clock::TimePoint start = clock.now();
    const std::string startText = startTimeText(clock.wallNow());

    const std::string name =
        ei.Scrivlet ? ei.Scrivlet->Name + " " + ei.Scrivlet->DisplayVersion : ei.Name();
    const std::string title = ei.Scrivlet ? printf_format::sprintf("Scrivlet: '%s'", name)
                                          : printf_format::sprintf("Recipe: '%s'", name);
    logLine("+++ " + title);
    ae->UpdateSummary(title);
    ae->WriteString(kBanner + "\n" + kAuditPrefix + title + " ***\n");
    names[ix] = name;

    std::string dir;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> special{{"PX_SELF_HREF", selfHref}};
    if (ei.Scrivlet) {
      Result<std::string> made = deps_.os->makeTempDir(deps_.scriptSpoolDir, "wdl-");
      if (!made.ok()) {
        logf("    Failed creating temp dir: %s", made.error());
        return abandon(made.error());
      }
      dir = *made;
      workingDirs.add(dir);
      params = ei.Scrivlet->Parameters;
      special["PX_ATTACH_DIR"] = dir;
      special["PX_PACKAGES"] = pxPackages;
    } else {
      params = deps_.recipeParameters(ei.Recipe->Attributes);
      dir = deps_.os->tempDir();
    }
    deps_.logScriptParameters(params, ei.InputFlags(), *ae);
    const std::vector<std::string> env = deps_.createScriptEnv(params, special);
    if (deps_.debugEnabled()) {
      logf("    Environment: %+v",
           shownEnvironment(env, params, ei.InputFlags(), deps_.instanceInputs()));
    }
    ae->WriteString(kAuditPrefix + "Starting at " + startText + "\n");

    if (ei.Scrivlet) {
      if (Error err = deps_.linkAttachments(ei.Scrivlet->Attachments, dir)) {
        logf("    Failed linking attachments: %s", err);
        return abandon(err);
      }
    }

    std::string script =
        (std::filesystem::path(dir) / printf_format::sprintf("__script-%d%s", ix, deps_.execExt))
            .string();
    Error scriptErr;
    if (deps_.norr) {
      Result<std::unique_ptr<os::WritableFile>> file = deps_.os->createFile(script, 0700);
      scriptErr = file.ok() ? (*file)->write("#! /bin/bash\nprintenv\n") : file.error();
      if (file.ok() && !scriptErr) scriptErr = (*file)->close();
    } else if (ei.Scrivlet) {
      scriptErr = deps_.writeScript(script, withBlankAfterShebang(ei.Scrivlet->Text));
    } else {
      Result<std::string> found = deps_.findCookbookRecipe(ei.Recipe->Name, bundle.Cookbooks);
      if (found.ok()) {
        script = *found;
        std::error_code ignored;  // a recipe that cannot be made executable may still run
        std::filesystem::permissions(script, static_cast<std::filesystem::perms>(0755), ignored);
        dir = std::filesystem::path(script).parent_path().string();
      } else {
        scriptErr = found.error();
      }
    }
    if (scriptErr) {
      logf("    Failed creating/locating script: %s", scriptErr);
      return abandon(scriptErr);
    }

    // Registered until its status lines are written, so a stopping agent ends the script and
    // still finds its outcome in the entry when it flushes.
    std::optional<RunningScripts::Run> registered;
    ScriptLaunch launch{script, env, dir, stdoutWriter, stderrWriter, {}, {}};
    if (deps_.runningScripts) {
      registered.emplace(*deps_.runningScripts);
      launch.terminate = deps_.runningScripts->terminateToken();
      launch.kill = deps_.runningScripts->killToken();
    }
    // The launcher returns only after both output streams have ended, so no output can follow
    // the status lines.
    Error runErr = deps_.execScrivlet(launch);
    const double elapsed = std::chrono::duration<double>(clock.now() - start).count();

    if (runErr) {
      logf("    Scrivlet: %s", script);
      logf("    Scrivlet execution error: %s", runErr);
      // Ended by a stopping agent: no outcome is recorded for the instance, so no stranded line.
      const bool ended = deps_.runningScripts && deps_.runningScripts->ending();
      if (ended) {
        ae->WriteString(kAuditPrefix + "The agent is stopping; the script was ended with it\n");
      }
      ae->Printf("%sStatus: FAILED with %s\n", kAuditPrefix, runErr.message());
      if (boot && !ended) {
        ae->UpdateSummary("Stranded: " + join(names, ", "));
        ae->Printf("%sServer entered stranded state", kAuditPrefix);
      } else {
        ae->UpdateSummary("Aborted: " + join(names, ", "));
      }
      ae->Close();
      return execBundleScriptError;
    }
    logLine("    Scrivlet execution successful");
    ae->Printf("%sStatus: OK\n", kAuditPrefix);
    ae->Printf("%sDuration: %.2f seconds\n", kAuditPrefix, elapsed);
  }

  ae->UpdateSummary("Completed: " + join(names, ", "));
  ae->Close();
  return Error();
}

}  // namespace wdl::exec
