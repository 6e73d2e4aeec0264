/*
 * Renders typed values as text through a printf-like format string. Errors, JSON and the factory
 * functions all become a tree of Value nodes; formatValues then scans the format, takes the next
 * argument at each verb and hands it to plain, which picks the form by the node's kind and
 * recurses into what the node holds. Dates and floating-point numbers have helpers of their own at
 * the end.
 */
#include "base/gofmt.h"

#include <charconv>
#include <ctime>

namespace wdl::gofmt {

// An Error that holds no error leaves the members at their defaults.
Value::Value(const Error& e) {
  if (e) {
    kind = Kind::Error;
    s = e.message();
    typeName = "*errors.errorString";
  }
}

// Copies a JSON tree into Values, one recursion per level. Each number is read as a double, whole
// ones too, so an integer beyond 2^53 may lose its low digits. Null takes the default branch and
// yields a default Value.
template <class J>
static Value fromJson(const J& j) {
  using nlohmann::detail::value_t;
  Value v;
  switch (j.type()) {
    case value_t::boolean:
      return Value(j.template get<bool>());
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return Value(j.template get<double>());
    case value_t::string:
      return Value(j.template get<std::string>());
    case value_t::array:
      v.kind = Value::Kind::List;
      v.typeName = "[]interface {}";
      for (const auto& e : j) v.items.push_back(fromJson(e));
      return v;
    case value_t::object:
      v.kind = Value::Kind::Map;
      v.typeName = "map[string]interface {}";
      // Members lie flat in items as key, value, key, value; plain relies on this pairing and
      // steps by two. {"a":1} becomes two items and prints as map[a:1].
      for (const auto& [k, e] : j.items()) {
        v.items.emplace_back(k);
        v.items.push_back(fromJson(e));
      }
      return v;
    default:
      return v;
  }
}

Value::Value(const Json& j) : Value(fromJson(j)) {}
Value::Value(const OrderedJson& j) : Value(fromJson(j)) {}

Value Value::Struct(std::string typeName, std::vector<Field> fields) {
  Value v;
  v.kind = Kind::Struct;
  v.typeName = std::move(typeName);
  v.fields = std::move(fields);
  return v;
}

Value Value::Bytes(std::string bytes) {
  Value v;
  v.kind = Kind::Bytes;
  v.s = std::move(bytes);
  v.typeName = "[]uint8";
  return v;
}

Value Value::Pointer(Value target) {
  Value v;
  v.kind = Kind::Pointer;
  // Must come before the move below, which empties target.
  v.typeName = "*" + target.typeName;
  v.target = std::make_shared<Value>(std::move(target));
  return v;
}

Value Value::Stringer(std::string text, std::string typeName) {
  Value v;
  v.kind = Kind::Stringer;
  v.s = std::move(text);
  v.typeName = std::move(typeName);
  return v;
}

// Provisional formatter: default forms only; verbs and flags are refined separately.
static std::string plain(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil:
      return "<nil>";
    case Value::Kind::Bool:
      return v.b ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::Uint:
      return std::to_string(v.u);
    case Value::Kind::Float:
      return formatG(v.f);
    case Value::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + plain(v.items[i]);
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      // The bound i + 1 keeps a last key without a value from reading past the end.
      for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
        out += (i ? " " : "") + plain(v.items[i]) + ":" + plain(v.items[i + 1]);
      }
      return out + "]";
    }
    case Value::Kind::Struct: {
      std::string out = "{";
      for (size_t i = 0; i < v.fields.size(); ++i) out += (i ? " " : "") + plain(v.fields[i].value);
      return out + "}";
    }
    case Value::Kind::Pointer:
      return v.target ? "&" + plain(*v.target) : "<nil>";
    // The remaining kinds, errors and stringers among them, carry their finished text in s.
    default:
      return v.s;
  }
}

std::string formatValues(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' that is the last byte has no verb and is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    // Passes over flags, width and precision to find the verb: in "%-5d" j starts at '-' and stops
    // at 'd'.
    size_t j = i + 1;
    while (j < format.size() && std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j == format.size()) break;
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments show up in the text instead of failing: "%d %d" with only 7 gives "7
    // %!d(MISSING)".
    if (arg >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += plain(args[arg++]);
  }
  return out;
}

// Gives local time in whole seconds. localtime_r fills the caller's own tm, so concurrent calls do
// not share a buffer.
std::string timeString(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// Without a precision, to_chars writes the shortest digits that read back as the same double,
// whatever the locale: 0.1 stays "0.1". It adds no terminating zero, hence the length taken from
// res.ptr.
std::string formatG(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
  return std::string(buf, res.ptr);
}

}  // namespace wdl::gofmt
