// The agent's command-line options and their resolution from the command line or the environment.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "os/os.h"

namespace wdl::core {

struct Options {
  bool version = false;
  bool selfcheck = false;
  std::string pidfile;
  std::string logfile;
  bool debug = false;
  bool norr = false;  // do not run scripts
  std::string record;
  std::string rootfs;
  std::string listen;
  std::string clientId;
  std::string clientSecret;
  std::string apiHostname;
  std::string account;
  std::string httpProxy;
  std::string noProxy;
  std::string boot;               // state file; empty switches the state file off
  bool installService = false;    // register the Windows service, then exit
  bool uninstallService = false;  // remove it, then exit
  std::string auditSpoolMb;  // cap of the audit spool in MiB; "0" keeps audit text in memory only
};

// What parsing the command line came to. With `exit` set, the process ends with `exitStatus`
// after writing `errorText` to standard error (the parser's message and the usage text, or the
// usage text alone for -h).
struct ParsedOptions {
  Options options;
  bool exit = false;
  int exitStatus = 0;
  std::string errorText;
};

// args[0] is the program name. `defaultStateFile` is the default of the option "boot".
ParsedOptions parseOptions(const std::vector<std::string>& args,
                           const std::string& defaultStateFile);

// Settles the environment while no other thread runs (nothing may change it once threads read it):
// each platform option given on the command line is exported under its own name, so scripts and
// plugins inherit it, and the proxy (from the command line, else the environment) as the API
// client's SetProxy sets it (http_proxy, and https_proxy beside it). Returns the lines to log once
// logging is up, one per variable that could not be set.
std::vector<std::string> exportOptionsToEnvironment(Options options, os::Os& os);

// For each platform option in the order client_id, client_secret, api_hostname, account,
// no_proxy, http_proxy: a non-empty command-line value is kept, else a non-empty environment
// variable of the option's name is taken; each found value is logged ("Option %s from %s: %s",
// secrets masked). A required option found nowhere ends the resolution with the error "<name>
// option is missing". Writes nothing to the environment: exportOptionsToEnvironment did.
Error resolvePlatformOptions(Options& options, os::Os& os);

// Whether resolvePlatformOptions will find every required option; changes and logs nothing.
bool requiredPlatformOptionsGiven(Options& options, os::Os& os);

// The value as the option log line shows it: the client secret cut to six characters and "...",
// the proxy without its password.
std::string shownOptionValue(const std::string& name, const std::string& value);

}  // namespace wdl::core
