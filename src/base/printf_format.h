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

// The compile-time check of a literal format against the types of its arguments.
namespace check {

// What an argument can be printed as, besides %v and %T, which print anything.
enum Kinds : unsigned {
  kInt = 1,
  kFloat = 2,
  kString = 4,
  kBool = 8,
  kError = 16,
  kAnyKind = ~0u,  // known only when formatted: records, JSON, Values, nil
};

template <class T>
constexpr unsigned kindsOf() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (HasToFormatValue<U>::value) {
    return kAnyKind;
  } else if constexpr (std::is_same_v<U, bool>) {
    return kBool;
  } else if constexpr (std::is_integral_v<U>) {
    return kInt;
  } else if constexpr (std::is_floating_point_v<U>) {
    return kFloat;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<std::decay_t<U>, char*>) {
    return kString;
  } else if constexpr (std::is_same_v<U, Error>) {
    return kError;
  } else if constexpr (IsVector<U>::value || IsOptional<U>::value) {
    return kindsOf<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return kindsOf<typename U::key_type>() & kindsOf<typename U::mapped_type>();
  } else {
    return kAnyKind;
  }
}

// The kinds a verb prints; 0 for a verb the formatter does not know.
constexpr unsigned kindsFor(char verb) {
  switch (verb) {
    case 'v':
    case 'T':
      return kAnyKind;
    case 'd':
    case 'o':
    case 'O':
    case 'c':
    case 'U':
      return kInt;
    case 'b':
      return kInt | kFloat;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return kFloat;
    case 's':
      return kString | kError;
    case 'q':
      return kInt | kString | kError;
    case 'x':
    case 'X':
      return kInt | kFloat | kString | kError;
    case 't':
      return kBool;
    default:
      return 0;
  }
}

// Not constexpr: reaching one while checking a format at compile time stops the build, and the
// compiler's message names it.
void formatHasTooFewArguments();
void formatHasTooManyArguments();
void formatHasABadArgumentIndex();
void formatEndsWithoutAVerb();
void formatHasAnUnknownVerb();
void formatVerbDoesNotFitItsArgument();
void formatWidthOrPrecisionArgumentIsNotAnInteger();

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks `format` as the formatter reads it against arguments of the given kinds.
template <size_t N>
constexpr void checkFormat(std::string_view format, const unsigned (&kinds)[N], size_t count) {
  bool used[N + 1] = {};
  bool reordered = false;
  size_t argNum = 0;
  size_t end = format.size();
  auto takeArgument = [&](unsigned want) {
    if (argNum >= count) formatHasTooFewArguments();
    if ((kinds[argNum] & want) == 0) formatVerbDoesNotFitItsArgument();
    used[argNum++] = true;
  };
  auto takeStarArgument = [&] {
    if (argNum >= count) formatHasTooFewArguments();
    if ((kinds[argNum] & kInt) == 0) formatWidthOrPrecisionArgumentIsNotAnInteger();
    used[argNum++] = true;
  };
  // A width or a precision: a star, which takes an integer argument, or digits (or nothing).
  auto widthOrPrecision = [&](size_t& i) {
    if (i < end && format[i] == '*') {
      ++i;
      takeStarArgument();
    } else {
      while (i < end && isDigit(format[i])) ++i;
    }
  };
  auto argIndex = [&](size_t& i) {
    if (i >= end || format[i] != '[') return;
    reordered = true;
    size_t j = i + 1;
    size_t index = 0;
    while (j < end && isDigit(format[j]))
      index = index * 10 + static_cast<size_t>(format[j++] - '0');
    if (j == i + 1 || j >= end || format[j] != ']' || index < 1 || index > count) {
      formatHasABadArgumentIndex();
    }
    argNum = index - 1;
    i = j + 1;
  };
  for (size_t i = 0; i < end;) {
    if (format[i++] != '%') continue;
    while (i < end && (format[i] == '#' || format[i] == '0' || format[i] == '+' ||
                       format[i] == '-' || format[i] == ' ')) {
      ++i;
    }
    argIndex(i);
    widthOrPrecision(i);
    if (i + 1 < end && format[i] == '.') {
      ++i;
      argIndex(i);
      widthOrPrecision(i);
    }
    argIndex(i);
    if (i >= end) formatEndsWithoutAVerb();
    char verb = format[i++];
    if (verb == '%') continue;
    unsigned want = kindsFor(verb);
    if (want == 0) formatHasAnUnknownVerb();
    takeArgument(want);
  }
  if (!reordered && argNum < count) formatHasTooManyArguments();
  for (size_t n = 0; n < count; ++n) {
    if (!used[n]) formatHasTooManyArguments();
  }
}

}  // namespace check

// A format checked when the program is compiled: a literal whose verbs fit `Args` in number and
// kind. A format that is not a constant does not compile.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& format) : text_(format) {  // NOLINT: literals convert
    constexpr size_t count = sizeof...(Args);
    const unsigned kinds[count + 1] = {check::kindsOf<Args>()..., 0};
    check::checkFormat(text_, kinds, count);
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
std::string sprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return formatValues(format.text(), std::vector<Value>{toValue(args)...});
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
