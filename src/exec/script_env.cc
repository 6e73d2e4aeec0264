#include "exec/script_env.h"

#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::exec {

StringMap createScriptParameters(const StringMap& parameters) { return parameters; }

StringMap createScriptParameters(const std::map<std::string, Json>& attributes) {
  StringMap params;
  for (const auto& [name, value] : attributes) {
    if (name == "pallix") continue;
    if (value.is_string()) {
      params[name] = value.get<std::string>();
      continue;
    }
    // A value that is no array starts as false and skips the loop. ["a","b"] gives "a,b" and [] an
    // empty text, while ["a",1] drops the whole input.
    bool allTexts = value.is_array();
    std::string joined;
    for (size_t i = 0; allTexts && i < value.size(); i++) {
      if (!value[i].is_string()) {
        allTexts = false;
        break;
      }
      if (i > 0) joined += ",";
      joined += value[i].get<std::string>();
    }
    if (allTexts) {
      params[name] = joined;
    } else {
      logf("    Ignoring %s: value is not a string or array of strings", name);
    }
  }
  return params;
}

void logScriptParameters(const StringMap& parameters, const InputFlagMap& inputFlags,
                         audit::AuditEntry& ae, const StringMap& rawInputs) {
  for (const auto& [name, value] : parameters) {
    if (!sensitiveInput(inputFlags, name)) {
      logf("    %s = '%s'\n", name, value);
      ae.Printf("*PX>     %s = '%s'\n", name, value);
      continue;
    }
    auto raw = rawInputs.find(name);
    // shownEnvironment applies the same test to the debug log; keep both in step, or a value
    // hidden in one place shows in the other.
    if (raw != rawInputs.end() && raw->second.find("cred:") != std::string::npos) {
      logf("    %s = %s\n", name, raw->second);
      ae.Printf("*PX>     %s = %s\n", name, raw->second);
    } else {
      logf("    %s = <value hidden>\n", name);
      ae.Printf("*PX>     %s = <value hidden>\n", name);
    }
  }
}

std::vector<std::string> createScriptEnv(const StringMap& baseEnv, const StringMap& extraEnv,
                                         const StringMap& scriptParams, const StringMap& special) {
  StringMap merged = baseEnv;
  // Later layers overwrite earlier ones: A=1 in the base and A=2 among the inputs gives "A=2". The
  // map also leaves the entries sorted by name.
  for (const StringMap* layer : {&extraEnv, &scriptParams, &special})
    for (const auto& [name, value] : *layer) merged[name] = value;
  std::vector<std::string> env;
  env.reserve(merged.size());
  for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
  return env;
}

Result<std::string> readPayload(const std::string& contentType, Reader& body) {
  LimitedRead read = ReadLimited(body, 1048576);
  if (read.error) return read.error;
  if (contentType != "application/json") return std::move(read.bytes);
  Result<Json> parsed = parseJson(read.bytes);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = *parsed;
  // The order of tests matters: the const lookup may only be made for a member that exists. [], {}
  // and {"payload":5} all end in this error.
  if (!doc.is_object() || !doc.contains("payload") || !doc["payload"].is_string())
    return Error::New("payload parameter missing");
  return doc.at("payload").get<std::string>();
}

}  // namespace wdl::exec
