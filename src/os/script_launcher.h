// Running scripts under PowerShell: writing the script file, the options of its first line, the
// command line, the base environment every script and plugin inherits, and the hard links that put
// attachments beside a script. All functions are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace wdl::os {

inline constexpr std::string_view osExecExt = ".ps1";
inline constexpr std::string_view bom = "\xEF\xBB\xBF";  // UTF-8 byte order mark

// Writes the script to fName (created or truncated, permission bits 0700), with the byte order
// mark in front unless the text already begins with it, so PowerShell reads it as UTF-8.
Error osWriteScript(const std::string& fName, std::string_view scriptText);

// The extra PowerShell options of a first line such as "#! powershell -Version 2" (["-Version",
// "2"]): the words after the first, when the first names PowerShell in any letter case. A first
// line that is no "#!" line, names another program or holds one word gives none, as does an empty
// file. Errors: the file cannot be read, or its first line is longer than 65536 bytes.
Result<std::vector<std::string>> getPowerShellShebangArgs(const std::string& script);

// The arguments given to "powershell" for the script fileName with the options of its first line.
std::vector<std::string> powerShellArguments(const std::string& fileName,
                                             const std::vector<std::string>& options);

// Runs the script under "powershell" (found on the agent's search path) with exactly `env` as its
// environment ("NAME=value" entries) in tempDir, copying its standard output and error into the
// writers as they arrive, and waits for it to end. None for exit code 0, "exit status N" for
// another code, else the error that kept it from starting or ending. Logs "    Started powershell
// pid=N". After the exit, output still in the pipes is copied for at most kProcessDrainLimit
// before returning, so it lands in the writers before the caller writes anything after it.
// A stop of `terminate` sends the script's process group SIGTERM, one of `kill` SIGKILL (at
// once when requested before the start): a stopping agent ends its scripts with it.
Error osExecScrivlet(const std::string& fileName, const std::vector<std::string>& env,
                     const std::string& tempDir, std::shared_ptr<Writer> stdoutWriter,
                     std::shared_ptr<Writer> stderrWriter, std::stop_token terminate = {},
                     std::stop_token kill = {});

// The agent's environment as scripts see it: "http_proxy" (given "http://" when it lacks a scheme)
// also as "https_proxy", empty proxy variables left out, "client_secret" left out. Computed and
// logged ("Base environment:" and one line per variable, the proxy password masked) on the first
// call; the same map afterwards.
const std::map<std::string, std::string>& osGetBaseEnv();
// The same rules over the given entries, logging each variable; for osGetBaseEnv and its tests.
std::map<std::string, std::string> makeBaseEnv(const std::vector<std::string>& environment);

// A hard link newname to the existing file oldname. Error: "link <old> <new>: <message>".
Error osCreateLink(const std::string& oldname, const std::string& newname);

}  // namespace wdl::os
