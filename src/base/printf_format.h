// printf-compatible formatting, with the verbs and default value forms the agent's messages use:
// %s %d %v %+v %#v %q %t %x %X %o %b %c %U %T %g %G %e %E %f %.Nf, widths and precisions (also
// from arguments with *), argument indexes %[n]d, the flags - + 0 space #, and %%.
// Default forms follow Go's: lists as [a b c], maps as map[k:v ...] with sorted keys, records as
// {a b} (%v), {Name:a Other:b} (%+v), pkg.Type{Name:"a", Other:"b"} (%#v); floats for %v and %g in
// the shortest form that reads back, with an exponent below 1e-4 and from 1e+06 on (1e+06,
// 1.2345678e+07, 123456, 0.25, 5e-05). A wrong verb or a missing argument prints Go's markers
// (%!d(string=x), %!s(MISSING), %!(EXTRA string=x), %!(NOVERB)). Hexadecimal forms of floats
// (%x on a float) are not supported and print the wrong-verb marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/type_traits.h"

namespace wdl::printf_format {

struct Value;
// An argument as the formatter sees it: a record's toFormatValue, else the Value constructor.
template <class T>
Value toValue(const T& v);
// The Go spelling of a C++ type for %#v ("string", "[]string", "map[string]int", "interface {}");
// empty for records, whose name comes from their toFormatValue.
template <class T>
std::string goTypeName();

// A Go-like value: what an argument looks like to the formatter.
struct Value {
  enum class Kind {
    Nil,
    Bool,
    Int,
    Uint,
    Float,
    String,
    Bytes,
    List,
    Map,
    Struct,
    Error,
    Pointer,
    Stringer
  };
  struct Field;

  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;         // String, Bytes, Error (message)
  std::string typeName;  // for %#v: "string", "[]interface {}", "main.AgentState", "*url.URL" ...
                         // ("float32" makes %v use the shortest float32 digits)
  std::vector<Value> items;  // List elements; Map keys and values interleaved (k0 v0 k1 v1 ...);
                             // Struct field values in order
  std::vector<std::string> fieldNames;  // Struct field names, beside their values in `items`
  std::shared_ptr<Value>
      target;  // Pointer: the pointed-to value (printed &{...} for %v of a record)

  Value() = default;
  Value(std::nullptr_t) {}                                     // NOLINT
  Value(bool v) : kind(Kind::Bool), b(v), typeName("bool") {}  // NOLINT
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : kind(Kind::Int), i(v), typeName("int") {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  Value(T v) : kind(Kind::Uint), u(v), typeName("uint") {}                           // NOLINT
  Value(double v) : kind(Kind::Float), f(v), typeName("float64") {}                  // NOLINT
  Value(float v) : kind(Kind::Float), f(v), typeName("float32") {}                   // NOLINT
  Value(std::string v) : kind(Kind::String), s(std::move(v)), typeName("string") {}  // NOLINT
  Value(std::string_view v) : Value(std::string(v)) {}                               // NOLINT
  Value(const char* v) : Value(std::string(v ? v : "")) {}                           // NOLINT
  Value(const Error& e);                                                             // NOLINT
  Value(const Json& j);                                                              // NOLINT
  Value(const OrderedJson& j);                                                       // NOLINT
  template <class T>
  Value(const std::vector<T>& v)
      : kind(Kind::List), typeName(goTypeName<std::vector<T>>()) {  // NOLINT
    for (const auto& e : v) items.push_back(toValue(e));
    if (typeName == "[]" && !items.empty()) typeName += items.front().typeName;
  }
  template <class K, class V>
  Value(const std::map<K, V>& m)
      : kind(Kind::Map), typeName(goTypeName<std::map<K, V>>()) {  // NOLINT
    for (const auto& [k, v] : m) {
      items.push_back(toValue(k));
      items.push_back(toValue(v));
    }
    if (typeName.back() == ']' && !items.empty()) typeName += items[1].typeName;
  }
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? toValue(*o) : Value()) {}  // NOLINT

  // A record: `typeName` as Go would print it for %#v (for example "main.AgentState").
  static Value Struct(std::string typeName, std::vector<Field> fields);
  // Raw bytes ([]byte): %s prints them as text, %v as a list of numbers, %x as hex.
  static Value Bytes(std::string bytes);
  // A pointer to a record: %v prints &{...}.
  static Value Pointer(Value target);
  // A value whose %v/%s form is fixed text (times, URLs and other types with their own String);
  // %#v prints the same text, other verbs the wrong-verb marker with `typeName`.
  static Value Stringer(std::string text, std::string typeName = "");
};

struct Value::Field {
  std::string name;
  Value value;
};

// Records opt in with a free function found by argument-dependent lookup:
//   printf_format::Value toFormatValue(const MyRecord& r);
template <class T, class = void>
struct HasToFormatValue : std::false_type {};
template <class T>
struct HasToFormatValue<T, std::void_t<decltype(toFormatValue(std::declval<const T&>()))>>
    : std::true_type {};

template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson> ||
                       std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + goTypeName<typename T::key_type>() + "]" +
           goTypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return goTypeName<typename T::value_type>();
  } else {
    return "";
  }
}

template <class T>
Value toValue(const T& v) {
  if constexpr (HasToFormatValue<T>::value) {
    return toFormatValue(v);
  } else {
    return Value(v);
  }
}

std::string formatValues(std::string_view format, const std::vector<Value>& args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return formatValues(format, std::vector<Value>{toValue(args)...});
}

// Go's default long form of a time in the local zone: "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros, left out when zero).
std::string timeString(std::chrono::system_clock::time_point t);

// s double-quoted with escapes, as %q prints it (\" \\ \n \t, \x for bytes that are not UTF-8,
// \u for runes that are not printable; printable non-ASCII runes are kept).
std::string quote(std::string_view s);

// The shortest decimal form of d that reads back, with an exponent below 1e-4 and from 1e+06 on.
std::string formatG(double d);

}  // namespace wdl::printf_format
