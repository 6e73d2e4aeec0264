#include "pxclient/serialized_object.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define WDL_HAVE_BACKTRACE 1
#endif

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::pxclient {

namespace serialized_detail {
namespace {

constexpr size_t kBacktraceLimit = 10240;  // bytes of backtrace text logged at most
// The JSON shown in the failure log is cut to this many values and this depth, so a failure in
// a large runlist cannot flood the log (and the recursion here stays shallow).
constexpr size_t kShownValues = 64;
constexpr int kShownDepth = 6;

// Joins up to 64 frames, one to a line. The loop stops once the text has reached the limit, and
// the resize then cuts what the last symbol added beyond it. The result is empty where
// <execinfo.h> is absent or the symbols cannot be had.
std::string captureBacktrace() {
#ifdef WDL_HAVE_BACKTRACE
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "";
  std::string text;
  for (int i = 0; i < n && text.size() < kBacktraceLimit; ++i) {
    text += symbols[i];
    text += '\n';
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): owned by backtrace_symbols
  if (text.size() > kBacktraceLimit) text.resize(kBacktraceLimit);
  return text;
#else
  return "";
#endif
}

// A short copy of `v` for log lines: at most kShownValues values and kShownDepth levels, the rest
// replaced by "...". With `redact`, every string except class names is replaced by its length:
// runlists carry credentials, secrets and sensitive input values.
Json shownCopy(const Json& v, bool redact, size_t& budget, int depth, bool isClassName = false) {
  if (budget == 0 || depth > kShownDepth) return "...";
  --budget;
  switch (v.type()) {
    case Json::value_t::string:
      if (redact && !isClassName) {
        return printf_format::sprintf("<%d bytes>", v.get_ref<const std::string&>().size());
      }
      return v;
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : v) {
        if (budget == 0) {
          out.push_back("...");
          break;
        }
        out.push_back(shownCopy(e, redact, budget, depth + 1));
      }
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, e] : v.items()) {
        if (budget == 0) {
          out["..."] = "...";
          break;
        }
        out[key] = shownCopy(e, redact, budget, depth + 1, key == "json_class");
      }
      return out;
    }
    default:
      return v;
  }
}

// Starts a walk with a fresh budget, so each log line gets its own 64 values.
Json shownCopy(const Json& v, bool redact) {
  size_t budget = kShownValues;
  return shownCopy(v, redact, budget, 0);
}

// Gives kinds as Go's reflect package names them, where jsonTypeName gives Go type names; mismatch
// logs the two side by side. A null has no kind, hence "invalid".
std::string_view jsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "invalid";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "slice";
    case Json::value_t::object:
      return "map";
    default:
      return "float64";
  }
}

}  // namespace

Failure::Failure(std::string d) : description(std::move(d)), backtrace(captureBacktrace()) {}

std::string_view jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";  // every JSON number is a double on the wire
  }
}

void failConversion(const Json& v, std::string_view target) {
  if (v.is_null())
    throw Failure(printf_format::sprintf("null where a value of type %s is needed", target));
  throw Failure(printf_format::sprintf("value of type %s cannot be converted to %s",
                                       jsonTypeName(v), target));
}

void failRange(const Json& v, std::string_view target) {
  throw Failure(
      printf_format::sprintf("number %s is out of range for %s", serializedValueText(v), target));
}

Result<const Json*> unwrap(const Json& json, std::string_view record) {
  if (!json.is_object()) {
    return Error::New(printf_format::sprintf("json for %s is not a hash with string keys", record));
  }
  const Json* object = &json;
  for (const char* key : {"bundle", "policy"}) {
    auto it = object->find(key);
    if (it == object->end()) continue;
    if (!it->is_object()) {
      return Error::New(printf_format::sprintf(
          "json for %s is not a serialized object (%s missing)", record, key));
    }
    object = &*it;
  }
  if (!object->contains("json_class")) {
    return Error::New(printf_format::sprintf(
        "json for %s is not a serialized object (json_class missing)", record));
  }
  auto data = object->find("data");
  if (data == object->end()) {
    return Error::New(
        printf_format::sprintf("json for %s is not a serialized object (data missing)", record));
  }
  if (!data->is_array()) {
    return Error::New(
        printf_format::sprintf("data portion of serialized %s is not an array", record));
  }
  return object;
}

Error checkClass(const Json& object, std::string_view record, size_t fieldCount) {
  const Json& cls = object.at("json_class");
  std::string expected = "Pallix::" + std::string(record);
  if (!cls.is_string() || cls.get_ref<const std::string&>() != expected) {
    return Error::New(
        printf_format::sprintf("expected %s not %s", expected, serializedValueText(cls)));
  }
  size_t got = object.at("data").size();
  if (got < fieldCount) {
    return Error::New(
        printf_format::sprintf("too few elements for %s: got %d need %d", record, got, fieldCount));
  }
  return Error();
}

Error handleFailure(const Failure& failure, std::string_view record, size_t fieldCount,
                    const Json& json) {
  // The details stay in the log, with strings in the JSON redacted; the returned error says
  // nothing about the input.
  logf("Panic while parsing %s with %d fields due to %v (json=%#v)", record, fieldCount,
       failure.description, shownCopy(json, true));
  if (!failure.backtrace.empty()) logf("Panic backtrace: %s", failure.backtrace);
  return errParsePanic;
}

Error mismatch(const Site& site, const Json& v, std::string_view fieldType,
               std::string_view fieldKind) {
  logf("vType: %#v; vKind:%#v", jsonTypeName(v), jsonKindName(v));
  logf("fType: %#v; fKind:%#v", fieldType, fieldKind);
  return Error::New(printf_format::sprintf("%s[%d=%s] should be %s (%s) but is %s", site.record,
                                           site.index, site.field, fieldType, fieldKind,
                                           jsonTypeName(v)));
}

Error mismatchMap(const Site& site, const Json& v, std::string_view fieldType,
                  std::string_view keyType, std::string_view valueType) {
  logf("value: map[%s]%s", "string", "interface {}");
  logf("target: map[%s]%s", keyType, valueType);
  return Error::New(printf_format::sprintf("%s[%d=%s] should be %s (%s) but is %s", site.record,
                                           site.index, site.field, fieldType, "map",
                                           jsonTypeName(v)));
}

Error mapValueMismatch(const Site& site, const Json& w, std::string_view valueType) {
  return Error::New(printf_format::sprintf("%s[%d=%s] should be map of %s but got map of %s",
                                           site.record, site.index, site.field, valueType,
                                           jsonTypeName(w)));
}

// Reads `v` as seconds since the Unix epoch. Anything below 1, zero and negatives included, means
// no time and gives nullopt; a value too large for the clock throws through failRange.
SerializedTime toTime(const Json& v) {
  // Whole seconds that still fit the clock's 64-bit nanosecond count (until the year 2262).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t seconds = 0;
  int64_t nanos = 0;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // is_number_integer() is also true for unsigned values, so the signed reads are guarded: 2^63
    // read as int64_t would turn negative and pass for an unset time.
    if (!v.is_number_unsigned() && v.get<int64_t>() < 1) return std::nullopt;
    if (v.is_number_unsigned() && v.get<uint64_t>() < 1) return std::nullopt;
    // The limit is 9223372035, one second less than the nanosecond count could hold, which leaves
    // room for the fraction added at the end.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(kMaxSeconds)
                               : v.get<int64_t>() > kMaxSeconds) {
      failRange(v, "time.Time");
    }
    seconds = v.get<int64_t>();
  } else {
    double d = v.get<double>();
    if (d < 1) return std::nullopt;
    double whole = std::floor(d);
    if (!(whole <= double(kMaxSeconds))) failRange(v, "time.Time");  // also NaN
    seconds = static_cast<int64_t>(whole);
    // 1700000000.25 splits into 1700000000 s and 250000000 ns.
    nanos = static_cast<int64_t>((d - whole) * 1e9);
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace serialized_detail

std::string serializedValueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_float:
      return printf_format::formatG(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "<nil>";
    default:
      return printf_format::sprintf("%v", serialized_detail::shownCopy(value, false));
  }
}

}  // namespace wdl::pxclient
