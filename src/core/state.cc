#include "core/state.h"

#include <limits>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::core {
namespace {

// The two flags tell an absent map from an empty one: without its flag a map is written as null,
// with it as an object, if need be {}.
OrderedJson stateJson(const AgentState& s, bool hasScriptExtraEnv, bool hasMetrovaPlugins) {
  OrderedJson env = OrderedJson::object();
  for (const auto& [name, value] : s.ScriptExtraEnv) env[name] = value;
  OrderedJson plugins = OrderedJson::object();
  for (const auto& [name, plugin] : s.MetrovaPlugins) {
    OrderedJson p = OrderedJson::object();
    p["executable"] = plugin.Executable;
    // The key is left out for a plugin without arguments; readPlugin takes a missing list as
    // empty, so the record survives the round trip.
    if (!plugin.Arguments.empty()) p["arguments"] = plugin.Arguments;
    plugins[name] = std::move(p);
  }
  OrderedJson j = OrderedJson::object();
  j["client_id"] = s.ClientId;
  j["state"] = s.State;
  j["shutdown_kind"] = s.ShutdownKind;
  j["script_extra_env"] = hasScriptExtraEnv ? env : OrderedJson(nullptr);
  j["metrova_hostname"] = s.MetrovaHostname;
  j["metrova_id"] = s.MetrovaId;
  j["metrova_plugins"] = hasMetrovaPlugins ? plugins : OrderedJson(nullptr);
  j["port"] = s.Port;
  j["ip_addr"] = s.IpAddr;
  j["mon_features"] = s.MonFeatures;
  j["docker_features"] = s.DockerFeatures;
  j["docker_host"] = s.DockerHost;
  j["enable_login"] = s.EnableLogin;
  j["log_level"] = s.LogLevel;
  return j;
}

Error typeError(std::string_view key, std::string_view expected) {
  return Error::New(printf_format::sprintf("value of %q is not %s", key, expected));
}

// Each reader leaves its target alone for null, as for a missing key.
Error readText(const Json& j, std::string_view key, std::string& target) {
  if (j.is_null()) return Error();
  if (!j.is_string()) return typeError(key, "a string");
  target = j.get<std::string>();
  return Error();
}

Error readInt(const Json& j, std::string_view key, int& target) {
  if (j.is_null()) return Error();
  // A number with a fraction part, even 3.0, is a float to the parser and is refused.
  if (!j.is_number_integer()) return typeError(key, "an integer");
  // Unsigned values are compared as unsigned: 18446744073709551615 read as int64_t would turn into
  // -1 and pass the range check. 2147483648 is refused as one above the int maximum.
  bool inRange = j.is_number_unsigned()
                     ? j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                     : j.get<int64_t>() >= std::numeric_limits<int>::min() &&
                           j.get<int64_t>() <= std::numeric_limits<int>::max();
  if (!inRange) return typeError(key, "an integer in range");
  target = static_cast<int>(j.get<int64_t>());
  return Error();
}

Error readTextMap(const Json& j, std::string_view key, std::map<std::string, std::string>& target,
                  bool& present) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError(key, "an object");
  present = true;
  for (const auto& [name, value] : j.items()) {
    std::string text;
    if (Error err = readText(value, printf_format::sprintf("%s.%s", key, name), text)) return err;
    target[name] = std::move(text);
  }
  return Error();
}

Error readPlugin(const Json& j, const std::string& key, MetrovaPlugin& plugin) {
  // Null gives a plugin with no executable and no arguments, which readPlugins still stores under
  // its name.
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError(key, "an object");
  if (auto it = j.find("executable"); it != j.end()) {
    if (Error err = readText(*it, key + ".executable", plugin.Executable)) return err;
  }
  if (auto it = j.find("arguments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError(key + ".arguments", "a list");
    for (const Json& arg : *it) {
      // Unlike elsewhere, null is an error here: an element that is no string fails the list.
      if (!arg.is_string()) return typeError(key + ".arguments", "a list of strings");
      plugin.Arguments.push_back(arg.get<std::string>());
    }
  }
  return Error();
}

Error readPlugins(const Json& j, std::map<std::string, MetrovaPlugin>& target, bool& present) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError("metrova_plugins", "an object");
  present = true;
  for (const auto& [name, value] : j.items()) {
    MetrovaPlugin plugin;
    // One bad plugin fails the whole decoding; entries already put into `target` go with the
    // discarded record.
    if (Error err = readPlugin(value, "metrova_plugins." + name, plugin)) return err;
    target[name] = std::move(plugin);
  }
  return Error();
}

}  // namespace

// Fields not set here keep the defaults of AgentState. loadState puts the same "none" and "off"
// into loaded records that lack them.
AgentState freshState(const std::string& clientId) {
  AgentState s;
  s.ClientId = clientId;
  s.State = StateBooting;
  s.IpAddr = "127.0.0.1";
  s.MonFeatures = "none";
  s.EnableLogin = "off";
  return s;
}

// Writes both maps as objects even when empty, so a saved file does not hold null for them.
std::string encodeStateFile(const AgentState& state) {
  return marshalJson(stateJson(state, true, true)) + "\n";
}

// Shows a decoded record with null for a map the file lacked; loadState uses it for its log line.
std::string encodeDecodedState(const DecodedState& d) {
  return marshalJson(stateJson(d.record, d.hasScriptExtraEnv, d.hasMetrovaPlugins));
}

Result<DecodedState> decodeState(std::string_view text) {
  // The state is the first JSON value; what follows it (a stray second value, an editor's
  // leftovers) is not read, rather than forgetting the state and rerunning the boot runlist.
  Result<Json> parsed = parseFirstJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return Error::New("the state is not a JSON object");
  // Starts from a default record, not from freshState, so a missing key leaves its text empty and
  // loadState can tell that a default is needed.
  DecodedState d;
  AgentState& s = d.record;
  for (const auto& [key, value] : j.items()) {
    Error err;
    if (key == "client_id") {
      err = readText(value, key, s.ClientId);
    } else if (key == "state") {
      err = readInt(value, key, s.State);
    } else if (key == "shutdown_kind") {
      err = readText(value, key, s.ShutdownKind);
    } else if (key == "script_extra_env") {
      err = readTextMap(value, key, s.ScriptExtraEnv, d.hasScriptExtraEnv);
    } else if (key == "metrova_hostname") {
      err = readText(value, key, s.MetrovaHostname);
    } else if (key == "metrova_id") {
      err = readText(value, key, s.MetrovaId);
    } else if (key == "metrova_plugins") {
      err = readPlugins(value, s.MetrovaPlugins, d.hasMetrovaPlugins);
    } else if (key == "port") {
      err = readInt(value, key, s.Port);
    } else if (key == "ip_addr") {
      err = readText(value, key, s.IpAddr);
    } else if (key == "mon_features") {
      err = readText(value, key, s.MonFeatures);
    } else if (key == "docker_features") {
      err = readInt(value, key, s.DockerFeatures);
    } else if (key == "docker_host") {
      err = readText(value, key, s.DockerHost);
    } else if (key == "enable_login") {
      err = readText(value, key, s.EnableLogin);
    } else if (key == "log_level") {
      err = readInt(value, key, s.LogLevel);
    }  // other keys are not ours: ignored
    // The first bad value rejects the whole state: {"port": "80"} is an error, not a record with
    // port 0. loadState then stays with the fresh record.
    if (err) return err;
  }
  return d;
}

StateStore::StateStore(os::Os& os, std::string_view osTypeName) : os_(os), osType_(osTypeName) {}

bool StateStore::predatesBoot(const std::string& path) {
  Result<os::FileTimes> times = os_.timestamps(path);
  if (!times.ok()) {
    logf(
        "Warning: failure getting timestamps for state file: %s. Boot bundle may not rerun if "
        "Wendrel is restarted.",
        times.error().message());
    return false;
  }
  logf("State file creation time:%v access time:%v modified time:%v",
       printf_format::timeString(times->creationTime), printf_format::timeString(times->accessTime),
       printf_format::timeString(times->modifiedTime));
  Result<os::TimePoint> boot = os_.bootTime();
  if (!boot.ok()) {
    logf(
        "Warning: failure getting system boot time: %s. Boot bundle may not rerun if Wendrel is "
        "restarted.",
        boot.error().message());
    return false;
  }
  logf("System boot time:%v", printf_format::timeString(*boot));
  if (times->creationTime >= *boot) return false;
  logf("State file creation time %v predates boot time %v",
       printf_format::timeString(times->creationTime), printf_format::timeString(*boot));
  logLine("Acting like a fresh boot");
  if (Error err = os_.osUpdateCreateTime(path)) {
    logf(
        "Warning: Could not update create time of %s: %s. Boot bundle may rerun if Wendrel is "
        "restarted.",
        path, err.message());
  }
  return true;
}

void StateStore::loadState(const std::string& path, const std::string& clientId) {
  WriterMutexLock lock(StateLock);
  State = freshState(clientId);
  if (path.empty()) {
    logLine("Not using state: acting like a fresh boot");
    return;
  }
  // Saves cut short by a crash leave their temporary files behind; nothing else removes them.
  if (Error err = os_.removeAtomicFileLeftovers(path)) {
    logf("Warning: cannot remove what an interrupted state save left: %s", err.message());
  }
  // A file written in an earlier boot means the machine booted again: the boot runlist must run.
  if (osType_ == "windows" && predatesBoot(path)) return;

  Result<std::optional<std::string>> content = os_.readFileIfExists(path);
  if (!content.ok()) {
    logf("Error opening state file %s: %s", path, content.error().message());
    logLine("Acting like a fresh boot");
    return;
  }
  if (!content->has_value()) {
    logLine("No state file: this is a fresh boot");
    return;
  }
  Result<DecodedState> decoded = decodeState(**content);
  if (!decoded.ok()) {
    logf("Error parsing state file %s: %s", path, decoded.error().message());
    logLine("Acting like a fresh boot");
    return;
  }
  logf("WD10 state loaded from %s: %s", path, encodeDecodedState(*decoded));
  AgentState& loaded = decoded->record;
  if (loaded.ClientId != clientId) {
    logf("State file %s has a client_id from a different incarnation: %s", path, loaded.ClientId);
    logLine("This is a fresh boot");
    return;
  }
  // The maps are present already when decoded from an object, and empty when absent.
  if (loaded.MonFeatures.empty()) loaded.MonFeatures = "none";
  if (loaded.EnableLogin.empty()) loaded.EnableLogin = "off";
  State = std::move(loaded);
}

void StateStore::saveState(const std::string& path) {
  if (path.empty()) return;
  WriterMutexLock lock(StateLock);
  const std::string text = encodeStateFile(State);
  // Written beside the old file and renamed over it: a crash leaves the old state or the new one,
  // never a truncated file. The new file's creation time is now, which marks it as of this boot.
  Result<std::unique_ptr<os::AtomicFile>> file = os_.createAtomicFile(path, 0666);
  if (!file.ok()) {
    logf("Error creating state file %s: %s", path, file.error().message());
    logLine("This may cause problems if WDL is restarted");
    return;
  }
  Error err = (*file)->write(text);
  if (!err) err = (*file)->commit();
  if (err) {
    logf("Error writing state file %s: %s", path, err.message());
    logLine("This may cause problems if WDL is restarted");
  }
}

void StateStore::setLogLevel(int level) {
  WriterMutexLock lock(StateLock);
  State.LogLevel = level;
}

bool StateStore::debugEnabled() {
  ReaderMutexLock lock(StateLock);
  return State.LogLevel > 0;
}

}  // namespace wdl::core
