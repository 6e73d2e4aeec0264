#include "core/options.h"

#include "base/log.h"
#include "base/printf_format.h"
#include "base/proxy_password.h"
#include "core/flags.h"
#include "pxclient/proxy_url.h"

namespace wdl::core {

ParsedOptions parseOptions(const std::vector<std::string>& args,
                           const std::string& defaultStateFile) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  FlagSet flags(args.empty() ? "wendrel" : args[0]);
  flags.boolVar(&o.version, "version", false, "print version and exit");
  flags.boolVar(&o.selfcheck, "selfcheck", false,
                "check PX connectivity and exit with success/error code");
  flags.stringVar(&o.pidfile, "pidfile", "", "path for pidfile");
  flags.stringVar(&o.logfile, "logfile", "", "path for log file");
  flags.boolVar(&o.debug, "debug", false, "enable debug output");
  flags.boolVar(&o.norr, "norr", false, "do not run Scrivlets (for debugging)");
  flags.stringVar(&o.record, "record", "",
                  "file into which HTTP requests get recorded for test fixture creation");
  flags.stringVar(&o.rootfs, "rootfs", "",
                  "Mount location of root filesystem portions to enable monitoring when running "
                  "Wendrel in a container");
  flags.stringVar(&o.listen, "listen", "127.0.0.1:0",
                  "local ip:port for Wendrel HTTP interface/proxy, default is to choose a random "
                  "port on 127.0.0.1");
  flags.stringVar(&o.clientId, "client_id", "", "Pallix OAuth Client ID for this instance");
  flags.stringVar(&o.clientSecret, "client_secret", "",
                  "Pallix OAuth Client secret for this instance");
  flags.stringVar(&o.apiHostname, "api_hostname", "", "Pallix API server FQDN");
  flags.stringVar(&o.account, "account", "", "Pallix account id");
  flags.stringVar(&o.httpProxy, "http_proxy", "", "HTTP proxy hostname.");
  flags.stringVar(&o.noProxy, "no_proxy", "",
                  "List of hosts to not proxy. Env var is inherited by scripts/recipes.");
  flags.stringVar(&o.auditSpoolMb, "audit_spool_mb", "64",
                  "maximum size in MiB of the audit spool, which keeps audit text not yet sent "
                  "across a crash; 0 keeps it in memory only");
  flags.stringVar(&o.boot, "boot", defaultStateFile,
                  "Wendrel10 state file, set to empty to disable state guards");
  flags.boolVar(&o.installService, "install_service", false,
                "Windows only: install or update the Wendrel service with the other options given "
                "(the Pallix options go into its protected environment), then exit");
  flags.boolVar(&o.uninstallService, "uninstall_service", false,
                "Windows only: stop and remove the Wendrel service, then exit");

  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  FlagSet::Outcome outcome = flags.parse(rest);
  switch (outcome.status) {
    case FlagSet::Status::kOk:
      break;  // arguments after the options are ignored
    case FlagSet::Status::kHelp:
      parsed.exit = true;
      parsed.exitStatus = 0;
      parsed.errorText = flags.usage();
      break;
    case FlagSet::Status::kError:
      parsed.exit = true;
      parsed.exitStatus = 2;
      parsed.errorText = outcome.message + "\n" + flags.usage();
      break;
  }
  return parsed;
}

std::string shownOptionValue(const std::string& name, const std::string& value) {
  // Six characters or fewer are hidden altogether, since a prefix would show the whole value:
  // "abcdefgh" becomes "abcdef...", "abcdef" just "...".
  if (name == "client_secret") return value.size() > 6 ? value.substr(0, 6) + "..." : "...";
  if (name == "http_proxy") return replacePassword(value);
  return value;
}

namespace {

// `name` serves as both option and environment variable name. `value` points into the Options
// passed to platformOptions, which must outlive the entry; writing through it changes that record.
struct PlatformOption {
  const char* name;
  std::string* value;
  bool required;
};

// In the order they are resolved and logged.
std::vector<PlatformOption> platformOptions(Options& options) {
  return {
      {"client_id", &options.clientId, true},       {"client_secret", &options.clientSecret, true},
      {"api_hostname", &options.apiHostname, true}, {"account", &options.account, true},
      {"no_proxy", &options.noProxy, false},        {"http_proxy", &options.httpProxy, false},
  };
}

}  // namespace

std::vector<std::string> exportOptionsToEnvironment(Options options, os::Os& os) {
  std::vector<std::string> warnings;
  auto put = [&](const std::string& name, const std::string& value) {
    if (os.getenv(name) == value) return;
    if (Error err = os.setenv(name, value)) {
      warnings.push_back(printf_format::sprintf(
          "Warning: could not export option %s to the environment: %s", name, err.message()));
    }
  };
  // Scripts and plugins started later inherit a command-line value through the environment.
  for (const PlatformOption& option : platformOptions(options)) {
    if (!option.value->empty()) put(option.name, *option.value);
  }
  std::string proxy = options.httpProxy;
  if (proxy.empty()) proxy = os.getenv("http_proxy").value_or("");
  for (const auto& [name, value] : pxclient::proxyEnvironment(proxy)) put(name, value);
  return warnings;
}

bool requiredPlatformOptionsGiven(Options& options, os::Os& os) {
  for (const PlatformOption& option : platformOptions(options)) {
    if (option.required && option.value->empty() && os.getenv(option.name).value_or("").empty()) {
      return false;
    }
  }
  return true;
}

Error resolvePlatformOptions(Options& options, os::Os& os) {
  for (const PlatformOption& option : platformOptions(options)) {
    const char* source;
    if (!option.value->empty()) {
      source = "flag";
    } else if (std::optional<std::string> env = os.getenv(option.name); env && !env->empty()) {
      source = "environment";
      *option.value = *env;
    } else if (option.required) {
      return Error::New(printf_format::sprintf("%s option is missing", option.name));
    } else {
      continue;
    }
    logf("Option %s from %s: %s", option.name, source,
         shownOptionValue(option.name, *option.value));
  }
  return Error();
}

}  // namespace wdl::core
