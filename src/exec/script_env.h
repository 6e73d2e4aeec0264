// The environment a script runs in: its inputs as variables, their lines in the log and the
// runlist's audit entry (sensitive values hidden), and the merge with the agent's base environment
// and the operator's extra variables. All functions are thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "audit/audit_entry.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "exec/executable_bundle.h"

namespace wdl::exec {

using StringMap = std::map<std::string, std::string>;

// A Scrivlet's parameters as they are.
StringMap createScriptParameters(const StringMap& parameters);
// A recipe's attributes as inputs: texts unchanged, lists of texts joined with ",", "pallix"
// skipped; any other value skipped with "    Ignoring %s: value is not a string or array of
// strings".
StringMap createScriptParameters(const std::map<std::string, Json>& attributes);

// One line per input into the log and into `ae` ("*PX>     name = 'value'"). A sensitive input
// shows its raw setting from `rawInputs` (the instance's input settings) when that is a credential
// reference ("cred:..."), else "<value hidden>".
void logScriptParameters(const StringMap& parameters, const InputFlagMap& inputFlags,
                         audit::AuditEntry& ae, const StringMap& rawInputs);

// "NAME=value" entries, one per name: the base environment, overridden by the extra variables,
// those by the script's inputs, those by the special variables (PX_ATTACH_DIR, PX_SELF_HREF,
// PX_PACKAGES). Names compare exactly.
std::vector<std::string> createScriptEnv(const StringMap& baseEnv, const StringMap& extraEnv,
                                         const StringMap& scriptParams, const StringMap& special);

// The value a PUT carries: with content type exactly "application/json" the string member
// "payload" of the JSON object body ("payload parameter missing" without one, the parser's message
// for bad JSON); any other type the raw body. At most 1048576 bytes of the body are read.
Result<std::string> readPayload(const std::string& contentType, Reader& body);

}  // namespace wdl::exec
