#include "core/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proxy_password.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace wdl::core {
namespace {

using ::testing::ElementsAre;
using testing::FakeOs;
using ::testing::IsEmpty;
using wdl::testing::LogCapture;

const char kStateFile[] = "/var/lib/Pallix/Wendrel/state";

ParsedOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "wendrel");
  return parseOptions(args, kStateFile);
}

struct ValueCase {
  std::vector<std::string> args;
  std::string clientId;
  bool debug;
  bool norr;
};

TEST(ParseOptionsTest, AcceptsEveryWayOfWritingAnOption) {
  const ValueCase cases[] = {
      {{"-client_id", "abc"}, "abc", false, false},
      {{"--client_id", "abc"}, "abc", false, false},
      {{"-client_id=abc"}, "abc", false, false},
      {{"--client_id=abc"}, "abc", false, false},
      {{"-client_id="}, "", false, false},
      {{"-client_id", "a=b"}, "a=b", false, false},
      {{"-client_id=a=b"}, "a=b", false, false},
      // A value is taken as it stands, even when it looks like an option.
      {{"-client_id", "-debug"}, "-debug", false, false},
      // Booleans: the name alone, or an explicit value after '='.
      {{"-debug"}, "", true, false},
      {{"--debug", "-norr"}, "", true, true},
      {{"-debug=true", "-norr=1"}, "", true, true},
      {{"-debug=T", "-norr=False"}, "", true, false},
      {{"-debug", "-debug=false"}, "", false, false},
      // Reading stops at the first non-option, at "-" and after "--".
      {{"-debug", "false", "-norr"}, "", true, false},
      {{"run", "-debug"}, "", false, false},
      {{"-", "-debug"}, "", false, false},
      {{"-norr", "--", "-debug"}, "", false, true},
      {{"-client_id", "x", "extra", "-client_id", "y"}, "x", false, false},
  };
  for (const ValueCase& c : cases) {
    ParsedOptions parsed = parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(parsed.exit) << parsed.errorText;
    EXPECT_EQ(parsed.options.clientId, c.clientId);
    EXPECT_EQ(parsed.options.debug, c.debug);
    EXPECT_EQ(parsed.options.norr, c.norr);
  }
}

TEST(ParseOptionsTest, Defaults) {
  ParsedOptions parsed = parse({});
  ASSERT_FALSE(parsed.exit);
  const Options& o = parsed.options;
  EXPECT_EQ(o.listen, "127.0.0.1:0");
  EXPECT_EQ(o.boot, kStateFile);
  EXPECT_FALSE(o.version || o.selfcheck || o.debug || o.norr);
  EXPECT_EQ(o.pidfile + o.logfile + o.record + o.rootfs + o.clientId + o.clientSecret +
                o.apiHostname + o.account + o.httpProxy + o.noProxy,
            "");
  EXPECT_EQ(parse({"-boot="}).options.boot, "") << "an empty state path switches state off";
}

TEST(ParseOptionsTest, UsageListsEveryOption) {
  const std::string usage =
      "Usage of wendrel:\n"
      "  -account string\n    \tPallix account id\n"
      "  -api_hostname string\n    \tPallix API server FQDN\n"
      "  -audit_spool_mb string\n    \tmaximum size in MiB of the audit spool, which keeps "
      "audit text not yet sent across a crash; 0 keeps it in memory only (default \"64\")\n"
      "  -boot string\n    \tWendrel10 state file, set to empty to disable state guards "
      "(default \"/var/lib/Pallix/Wendrel/state\")\n"
      "  -client_id string\n    \tPallix OAuth Client ID for this instance\n"
      "  -client_secret string\n    \tPallix OAuth Client secret for this instance\n"
      "  -debug\n    \tenable debug output\n"
      "  -http_proxy string\n    \tHTTP proxy hostname.\n"
      "  -install_service\n    \tWindows only: install or update the Wendrel service with the "
      "other options given (the Pallix options go into its protected environment), then exit\n"
      "  -listen string\n    \tlocal ip:port for Wendrel HTTP interface/proxy, default is to "
      "choose a random port on 127.0.0.1 (default \"127.0.0.1:0\")\n"
      "  -logfile string\n    \tpath for log file\n"
      "  -no_proxy string\n    \tList of hosts to not proxy. Env var is inherited by "
      "scripts/recipes.\n"
      "  -norr\n    \tdo not run Scrivlets (for debugging)\n"
      "  -pidfile string\n    \tpath for pidfile\n"
      "  -record string\n    \tfile into which HTTP requests get recorded for test fixture "
      "creation\n"
      "  -rootfs string\n    \tMount location of root filesystem portions to enable monitoring "
      "when running Wendrel in a container\n"
      "  -selfcheck\n    \tcheck PX connectivity and exit with success/error code\n"
      "  -uninstall_service\n    \tWindows only: stop and remove the Wendrel service, then exit\n"
      "  -version\n    \tprint version and exit\n";
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    ParsedOptions parsed = parse({"-debug", help, "-bogus"});
    EXPECT_TRUE(parsed.exit) << help;
    EXPECT_EQ(parsed.exitStatus, 0) << help;
    EXPECT_EQ(parsed.errorText, usage) << help;
  }
}

TEST(ParseOptionsTest, ErrorsPrintTheMessageAndTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-client_id", "x", "-pidfile"}, "flag needs an argument: -pidfile"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    ParsedOptions parsed = parse(args);
    EXPECT_TRUE(parsed.exit) << message;
    EXPECT_EQ(parsed.exitStatus, 2) << message;
    EXPECT_EQ(parsed.errorText, message + "\n" + parse({"-h"}).errorText);
  }
}

TEST(PlatformOptionsTest, TakesFlagsFirstThenTheEnvironment) {
  FakeOs os;
  os.env = {{"client_id", "from-env"},
            {"client_secret", "abcdefgh"},
            {"account", "42"},
            {"no_proxy", ""},
            {"http_proxy", "http://user:pw@proxy:3128"}};
  Options o;
  o.clientId = "from-flag";
  o.apiHostname = "api.example.com";
  LogCapture log;
  EXPECT_FALSE(resolvePlatformOptions(o, os));
  EXPECT_THAT(log.lines(),
              ElementsAre("Option client_id from flag: from-flag",
                          "Option client_secret from environment: abcdef...",
                          "Option api_hostname from flag: api.example.com",
                          "Option account from environment: 42",
                          "Option http_proxy from environment: http://user:...@proxy:3128"));
  EXPECT_EQ(o.clientId, "from-flag");
  EXPECT_EQ(o.clientSecret, "abcdefgh");
  EXPECT_EQ(o.account, "42");
  EXPECT_EQ(o.noProxy, "") << "an empty variable is not a value";
  EXPECT_EQ(o.httpProxy, "http://user:pw@proxy:3128") << "only the log line is masked";
  EXPECT_EQ(os.env["client_id"], "from-env") << "resolving writes nothing";
}

// Done before any thread starts: command-line values are exported for the scripts, and the proxy
// is exported as the API client sets it, so that setting it later changes nothing.
TEST(PlatformOptionsTest, ExportsFlagsAndTheProxyBeforeThreadsStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string flagProxy;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {{{"client_id", "from-env"}},
       "http://u:p@proxy:3128",
       {{"client_id", "from-flag"},
        {"api_hostname", "api.example.com"},
        {"http_proxy", "http://u:p@proxy:3128"},
        {"https_proxy", "http://u:p@proxy:3128"}}},
      {{{"http_proxy", "proxy.corp:8080"}, {"https_proxy", "other:1"}},
       "",
       {{"client_id", "from-flag"},
        {"api_hostname", "api.example.com"},
        {"http_proxy", "proxy.corp:8080"},
        {"https_proxy", "proxy.corp:8080"}}},
      {{{"https_proxy", "operator:3128"}},
       "",
       {{"client_id", "from-flag"},
        {"api_hostname", "api.example.com"},
        {"http_proxy", ""},
        {"https_proxy", "operator:3128"}}},
  };
  for (const Case& c : cases) {
    FakeOs os;
    os.env = c.env;
    Options o;
    o.clientId = "from-flag";
    o.apiHostname = "api.example.com";
    o.httpProxy = c.flagProxy;
    EXPECT_THAT(exportOptionsToEnvironment(o, os), IsEmpty());
    EXPECT_EQ(os.env, c.want) << c.flagProxy;
  }
}

TEST(PlatformOptionsTest, FirstMissingRequiredOptionIsNamed) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, "client_id option is missing"},
      {{{"client_id", "c"}}, "client_secret option is missing"},
      {{{"client_id", "c"}, {"client_secret", "s"}}, "api_hostname option is missing"},
      {{{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}},
       "account option is missing"},
      {{{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", ""}},
       "account option is missing"},
      {{{"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}},
       "client_id option is missing"},
  };
  for (const auto& [env, message] : cases) {
    FakeOs os;
    os.env = env;
    Options o;
    LogCapture log;
    Error err = resolvePlatformOptions(o, os);
    ASSERT_TRUE(err) << message;
    EXPECT_EQ(err.message(), message);
  }
  FakeOs os;
  os.env = {{"client_id", "c"}, {"client_secret", "s"}, {"api_hostname", "h"}, {"account", "a"}};
  Options o;
  LogCapture log;
  EXPECT_FALSE(resolvePlatformOptions(o, os)) << "proxy options are optional";
  EXPECT_EQ(log.lines().size(), 4u) << "absent optional options are not logged";
}

TEST(PlatformOptionsTest, ShownValues) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"client_secret", "abcdefgh", "abcdef..."},
      {"client_secret", "abcdefg", "abcdef..."},
      {"client_secret", "abcdef", "..."},
      {"client_secret", "a", "..."},
      {"http_proxy", "http://u:p@proxy:3128", "http://u:...@proxy:3128"},
      {"http_proxy", "https://u:p:q@proxy:3128", "https://u:...@proxy:3128"},
      {"http_proxy", "u:p@proxy:3128", "u:...@proxy:3128"},
      {"http_proxy", "http://proxy:3128", "http://proxy:3128"},
      {"http_proxy", "proxy", "proxy"},
      {"client_id", "id:with@signs", "id:with@signs"},
  };
  for (const auto& [name, value, shown] : cases) {
    EXPECT_EQ(shownOptionValue(name, value), shown) << name << " " << value;
  }
  EXPECT_EQ(replacePassword("http://u:p@proxy:3128"), "http://u:...@proxy:3128");
}

}  // namespace
}  // namespace wdl::core
