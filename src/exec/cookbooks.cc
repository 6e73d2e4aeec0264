#include "exec/cookbooks.h"

#include <filesystem>

#include "base/log.h"
#include "base/printf_format.h"
#include "exec/spool_names.h"
#include "exec/untar.h"
#include "os/glob.h"

namespace wdl::exec {
namespace {

// A file system error counts as "not there" instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::string DebugCookbookPath::get() const {
  MutexLock lock(mu_);
  return path_;
}

void DebugCookbookPath::set(std::string path) {
  MutexLock lock(mu_);
  path_ = std::move(path);
}

std::optional<std::string> Cookbooks::cookbookDir(const Cookbook& cookbook) const {
  const bool debug = cookbook.AuthToken.empty();
  const std::string dir = debug ? debugPath_.get() : spoolDir_;
  const std::string name =
      debug ? cookbook.Name : cookbook.AuthToken.substr(0, cookbook.AuthToken.find('?'));
  if (dir.empty() || checkPlainName("cookbook", name)) return std::nullopt;
  return dir + "/" + name;
}

Error Cookbooks::downloadCookbooks(const std::vector<CookbookSequence>& sequences,
                                   const std::vector<std::string>& deponaServers) {
  std::vector<downloadItem> items;
  std::vector<std::string> dirs;
  for (const CookbookSequence& sequence : sequences) {
    for (const CookbookPosition& position : sequence.Positions) {
      if (!position.Cookbook) continue;
      const Cookbook& cookbook = *position.Cookbook;
      size_t question = cookbook.AuthToken.find('?');
      if (question == std::string::npos) {
        return Error::New(printf_format::sprintf(
            "Cookbook %s has a download token without \"?\" (expected id?query)", cookbook.Name));
      }
      std::string id = cookbook.AuthToken.substr(0, question);
      if (Error e = checkPlainName("cookbook id", id)) return e;
      std::string dir = spoolDir_ + "/" + id;
      items.push_back({cookbook.Name, "https", deponaServers, "/cookbooks/" + id,
                       cookbook.AuthToken.substr(question + 1), dir + ".tar"});
      dirs.push_back(dir);
    }
  }
  if (items.empty()) {
    logLine("    No cookbooks to download");
    return Error();
  }
  if (deponaServers.empty()) {
    return Error::New(
        printf_format::sprintf("No download servers given for %d cookbooks", int(items.size())));
  }
  logf("    Downloading %d cookbooks into %s", int(items.size()), spoolDir_);
  if (Error e = downloader_.downloadManager("cookbook", items)) return e;
  for (const std::string& dir : dirs) {
    if (exists(dir)) {
      logf("    Skipping already expanded cookbook %s\n", dir);
      continue;
    }
    logf("    Unarchiving cookbook %s", dir);
    Result<int> count = untar(os_, dir);
    if (!count.ok()) {
      logf("      %s", count.error().message());
      return count.error();
    }
    logf("      Extracted %d files", *count);
  }
  return Error();
}

Result<std::string> Cookbooks::findCookbookRecipe(
    const std::string& name, const std::vector<CookbookSequence>& sequences) const {
  size_t sep = name.find("::");
  if (sep == std::string::npos || sep + 2 == name.size())
    return Error::New(printf_format::sprintf("Cannot parse %s into cookbook::recipe names", name));
  std::string cookbookName = name.substr(0, sep);
  std::string recipe = name.substr(sep + 2);
  logf("    Cookbook: %s, Script: %s", cookbookName, recipe);

  std::vector<CookbookSequence> searched = genDebugCookbookSequence();
  searched.insert(searched.end(), sequences.begin(), sequences.end());
  for (const CookbookSequence& sequence : searched) {
    for (const CookbookPosition& position : sequence.Positions) {
      if (!position.Cookbook || position.Cookbook->Name != cookbookName) continue;
      // A recipe name that climbs out of its cookbook names no recipe of it.
      std::optional<std::string> dir = cookbookDir(*position.Cookbook);
      std::optional<std::string> script = dir ? joinInside(*dir, recipe) : std::nullopt;
      if (!script) continue;
      if (exists(*script)) return *script;
      std::string pattern = *script + ".*";
      logf("      Searching %s", pattern);
      Result<std::vector<std::string>> matches = os::osGlob(pattern);
      if (!matches.ok() || matches->empty()) continue;
      if (matches->size() > 1)
        logf("        Oops, got %d matches, using first one", int(matches->size()));
      return matches->front();
    }
  }
  return Error::New(printf_format::sprintf("Cannot find %s", name));
}

std::vector<CookbookSequence> Cookbooks::genDebugCookbookSequence() const {
  std::string path = debugPath_.get();
  if (path.empty()) return {};
  std::string pattern = path + "/*";
  Result<std::vector<std::string>> entries = os::osGlob(pattern);
  if (!entries.ok()) {
    logf("debug cookbook dir leads to invalid glob pattern %s: %s", pattern,
         entries.error().message());
    return {};
  }
  CookbookSequence sequence;
  sequence.Paths = {"."};
  for (const std::string& entry : *entries) {
    std::error_code ec;
    if (!std::filesystem::is_directory(entry, ec)) continue;
    CookbookPosition position;
    position.Cookbook = Cookbook{};
    // The glob joins with the system's separator ("\" on Windows).
    position.Cookbook->Name = std::filesystem::path(entry).filename().string();
    sequence.Positions.push_back(std::move(position));
  }
  return {sequence};
}

}  // namespace wdl::exec
