#include "lifecycle/platform_calls.h"

#include <utility>

#include "base/errorf.h"
#include "base/escape.h"
#include "base/io.h"
#include "base/log.h"
#include "base/printf_format.h"
#include "pxclient/protocol.h"

namespace wdl::lifecycle {

namespace {

constexpr size_t kBodyLimit = 1048576;
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// A response without a body reads as empty, so error messages can quote the reply without checking
// first.
LimitedRead readBody(net::HttpResponse& resp) {
  if (!resp.body) return {};
  return ReadLimited(*resp.body, kBodyLimit);
}

// The default text form of a pushed value: text as is, true/false, <nil>, and numbers, which
// the router sends as floating-point values, in %g form (1.234567e+06, not 1234567).
std::string defaultText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return printf_format::formatG(v.get<double>());
    default:
      return printf_format::sprintf("%v", v);
  }
}

// A key that is present but null counts as missing.
bool hasNonNull(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && !it->is_null();
}

}  // namespace

PlatformCalls::PlatformCalls(PlatformCallsDeps deps) : deps_(std::move(deps)) {}

Error PlatformCalls::findSelf() {
  auto found = deps_.client->Self();
  if (!found.ok()) return found.error();
  // Copied out first, because the instance is moved into Self before the log line uses it.
  std::string href = found->Href();
  deps_.self->setInstance(std::move(found).value());
  logf("Found self: %s", href);
  return Error();
}

Error PlatformCalls::declare() {
  std::string body =
      printf_format::sprintf("agent_id=%s&wendrel_version=%s&p_x_version=%d", deps_.self->agentId(),
                             queryEscape(deps_.versionText), pxclient::kProtocolVersion);
  std::string uid = deps_.self->cloudResourceUid();
  if (!uid.empty()) body += printf_format::sprintf("&resource_uid=%s", queryEscape(uid));

  auto posted = deps_.client->Post("/api/trellum/booter/declare", kFormType, body);
  if (!posted.ok()) return Errorf("Error in declare: %s", posted.error());
  net::HttpResponse& resp = *posted.value();
  int code = resp.statusCode;
  if (code == 204) {
    logf("Booter/declare successful %s", body);
    return Error();
  }
  if (code == 499) {
    return Errorf(
        "Error in declare, expected 204 got %s. This means that Trellum doesn't know about this "
        "instance, this is supposed to resolve itself within a couple of minutes. (The server "
        "said: <<%s>>)",
        resp.status, readBody(resp).bytes);
  }
  if (code >= 400 && code <= 499) {
    return Errorf("Error in declare, expected 204 got %s. Request info: <<%s>. Server says <<%s>>",
                  resp.status, body, readBody(resp).bytes);
  }
  return Errorf("Error in declare, expected 204 got %s", resp.status);
}

Error PlatformCalls::populateCloudResourceUid() {
  auto instance = deps_.self->instance();
  if (!instance) return Error();
  int64_t cloud = instance->CloudID();
  if (cloud < 1 || cloud > 99) return Error();
  if (!deps_.metadataGet) return Error::New("no metadata client configured");

  std::string base = deps_.metadataAddress;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto got = deps_.metadataGet(base + "/latest/meta-data/instance-id");
  if (!got.ok()) return got.error();
  // An error page (a proxy's "403 Forbidden", a cloud without the path) is no identifier.
  if (got.value()->statusCode != 200) {
    return Error::New(printf_format::sprintf("instance metadata: %s", got.value()->status));
  }
  LimitedRead read = readBody(*got.value());
  if (read.error) return read.error;
  if (read.bytes.empty()) return Error::New("instance metadata: empty reply");
  // A reply that fills the whole read limit is cut off, so it cannot be the machine's identifier;
  // declaring a truncated megabyte with every declaration would be worse than declaring none.
  if (read.bytes.size() >= kBodyLimit) {
    return Error::New(
        printf_format::sprintf("instance metadata reply of %d bytes or more ignored", kBodyLimit));
  }
  deps_.self->setCloudResourceUid(std::move(read.bytes));
  return Error();
}

Result<exec::ExecutableBundle> PlatformCalls::fetchSpecialBundle(const std::string& which) {
  auto posted = deps_.client->Post("/api/trellum/booter/get_" + which + "_bundle", kFormType,
                                   printf_format::sprintf("agent_id=%s", deps_.self->agentId()));
  if (!posted.ok()) return Errorf("Error getting %s bundle: %s", which, posted.error());
  net::HttpResponse& resp = *posted.value();
  if (resp.statusCode != 200) return Errorf("Get %s bundle failed: %s", which, resp.status);

  LimitedRead read = readBody(resp);
  if (read.error) return Errorf("Error reading or unmarshalling %s bundle: %s", which, read.error);
  auto decoded = parseJson(read.bytes);
  if (!decoded.ok()) {
    return Errorf("Error reading or unmarshalling %s bundle: %s", which, decoded.error());
  }
  if (!decoded->is_object()) {
    return Errorf("Error reading or unmarshalling %s bundle: %s", which,
                  printf_format::sprintf("expected a JSON object, got %s", decoded->type_name()));
  }
  logf("Get %s bundle successful; received (%d keys)", which, decoded->size());

  auto bundle = exec::parseExecutableBundle(*decoded);
  if (!bundle.ok()) return Errorf("Error parsing %s bundle: %s", which, bundle.error());
  return bundle;
}

Error PlatformCalls::fetchExecutableBundle(const Json& data) {
  logf("fEB: %#v", data);
  const bool isObject = data.is_object();
  const std::string kind = isObject && (hasNonNull(data, "recipe") || hasNonNull(data, "recipe_id"))
                               ? "recipe"
                               : "scrivlet";

  std::string body = "agent_id=" + deps_.self->agentId();
  if (isObject) {
    for (const char* key : {"recipe", "recipe_id", "scrivlet", "scrivlet_id", "json", "thread"}) {
      auto it = data.find(key);
      if (it == data.end()) continue;
      body += printf_format::sprintf("&%s=%s", key, queryEscape(defaultText(*it)));
    }
    auto args = data.find("arguments");
    if (args != data.end() && args->is_object()) {
      for (const auto& [name, value] : args->items()) {
        body += "&arguments[" + queryEscape(name) + "]=" + queryEscape(defaultText(value));
      }
    }
  }

  auto posted = deps_.client->Post("/api/trellum/scheduler/schedule_" + kind, kFormType, body);
  if (!posted.ok()) return Errorf("Error getting %s bundle: %s", kind, posted.error());
  const net::HttpResponse& resp = *posted.value();
  if (resp.statusCode != 204) return Errorf("Get %s bundle failed: %s", kind, resp.status);
  return Error();
}

Error PlatformCalls::reportState(const std::string& state, const std::string& kind) {
  std::string body = printf_format::sprintf("agent_id=%s&state=%s", deps_.self->agentId(), state);
  if (!kind.empty()) body += "&kind=" + kind;
  auto posted = deps_.client->Post("/api/trellum/state_recorder/record", kFormType, body);
  if (!posted.ok()) return Errorf("State update to %s failed: %s", state, posted.error());
  const net::HttpResponse& resp = *posted.value();
  if (resp.statusCode != 200) return Errorf("State update to %s failed: %s", state, resp.status);
  logf("State update (%s) successful", state);
  return Error();
}

}  // namespace wdl::lifecycle
