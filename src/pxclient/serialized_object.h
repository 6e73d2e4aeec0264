// Decoding of the platform's serialized objects: a JSON object {"json_class": "Pallix::<Name>",
// "data": [field0, field1, ...]} whose data list holds a record's fields by position.
//
// A record type opts in with a constexpr free function found by argument-dependent lookup,
// clang-format off
//   constexpr auto serializedClassOf(std::type_identity<MyRecord>) {
//     return pxclient::serializedClass<MyRecord>(
//         "MyRecord", pxclient::serializedField("Name", &MyRecord::Name),
//         pxclient::serializedSkipped("secret"), ...);
//   }
// listing every position of the wire form in order (skipped positions are read past, whatever
// they hold). A union record (one of several member records, chosen by the object's class)
// returns pxclient::serializedUnion<MyUnion>("MyUnion", fieldCount, &parseMyUnion) instead.
//
// Field types and how a JSON value v is taken into them (null always gives the empty value):
//   std::string, bool, Json (any value)  v of that type, stored unchanged
//   int64_t                              number: (v + 0.5) truncated toward zero
//   other integers, float, double        number: truncated toward zero (converted for floats)
//   SerializedTime                       number of seconds since the Unix epoch, unset below 1
//   std::vector<scalar>                  list; null elements empty, others converted
//   std::map<std::string, V>             object; values converted, lists element by element
//   std::optional<Record>                object decoded with ParseObject (a nullable reference)
//   std::vector<Record>                  list of objects, each decoded with ParseObject
// clang-format on
// A number out of range for its field (or not finite) is a caught failure, like every other
// conversion that cannot be made: ParseObject logs it and returns errParsePanic.
//
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/type_traits.h"

namespace wdl::pxclient {

// A time field: unset, or an instant (nanosecond resolution).
using SerializedTime = std::optional<std::chrono::system_clock::time_point>;

// "panic while parsing json": returned by the ParseObject call in which a conversion could not be
// made (after logging why), and passed on unchanged by the enclosing calls.
inline const Error errParsePanic = Error::New("panic while parsing json");

// ---- Field tables ----

template <class R, class T>
struct SerializedField {
  std::string_view name;
  T R::*member;
};

struct SerializedSkipped {
  std::string_view name;
};

template <class R, class... Fields>
struct SerializedClass {
  std::string_view name;  // class name without "Pallix::"
  std::tuple<Fields...> fields;
  static constexpr size_t fieldCount = sizeof...(Fields);
};

template <class R>
struct SerializedUnion {
  using Parse = Error (*)(const Json& classValue, const Json& json, R& target);
  std::string_view name;
  size_t fieldCount;
  Parse parse;
};

template <class R, class T>
constexpr SerializedField<R, T> serializedField(std::string_view name, T R::*member) {
  return {name, member};
}
constexpr SerializedSkipped serializedSkipped(std::string_view name) { return {name}; }
template <class R, class... Fields>
constexpr SerializedClass<R, Fields...> serializedClass(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}
template <class R>
constexpr SerializedUnion<R> serializedUnion(std::string_view name, size_t fieldCount,
                                             typename SerializedUnion<R>::Parse parse) {
  return {name, fieldCount, parse};
}

template <class R>
concept SerializedRecord = requires {
  serializedClassOf(std::type_identity<R>{});
};

// The value of a serialized object's "json_class" (or any JSON value) as message text: a string
// as it is, anything else in a short printed form.
std::string serializedValueText(const Json& value);

template <SerializedRecord R>
Error ParseObject(const Json& json, R& target);

// ---- Implementation ----

namespace serialized_detail {

// A conversion that cannot be made; thrown inside one ParseObject call and caught by it.
struct Failure {
  explicit Failure(std::string description);
  std::string description;
  std::string backtrace;  // empty when none is available
};

// Where a field value is being decoded, for messages.
struct Site {
  std::string_view record;
  size_t index;
  std::string_view field;
};

// Steps before the fields: the object checks and the "bundle"/"policy" unwrapping. Returns the
// serialized object itself (with "json_class" and a "data" list).
Result<const Json*> unwrap(const Json& json, std::string_view record);
Error checkClass(const Json& object, std::string_view record, size_t fieldCount);
Error handleFailure(const Failure& failure, std::string_view record, size_t fieldCount,
                    const Json& json);

std::string_view jsonTypeName(const Json& v);
[[noreturn]] void failConversion(const Json& v, std::string_view target);
[[noreturn]] void failRange(const Json& v, std::string_view target);

// The field-type mismatch of the last rule: logs the two diagnostic lines, returns the error.
Error mismatch(const Site& site, const Json& v, std::string_view fieldType,
               std::string_view fieldKind);
Error mismatchMap(const Site& site, const Json& v, std::string_view fieldType,
                  std::string_view keyType, std::string_view valueType);
Error mapValueMismatch(const Site& site, const Json& w, std::string_view valueType);

// A number of seconds since the Unix epoch; below 1 the time is unset.
SerializedTime toTime(const Json& v);

template <class T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Go-like type and kind names of field types, for messages.
template <class T>
std::string typeName();
template <class T>
std::string_view kindName();

template <class T>
std::string numberName() {
  if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  }
}

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsNumber<T>) {
    return numberName<T>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, SerializedTime>) {
    return "time.Time";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + std::string(serializedClassOf(std::type_identity<typename T::value_type>{}).name);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (SerializedRecord<E>) {
      return "[]*" + std::string(serializedClassOf(std::type_identity<E>{}).name);
    } else {
      return "[]" + typeName<E>();
    }
  } else if constexpr (IsMap<T>::value) {
    return "map[" + typeName<typename T::key_type>() + "]" + typeName<typename T::mapped_type>();
  } else {
    static_assert(sizeof(T) == 0, "field type not supported by serialized objects");
  }
}

template <class T>
std::string_view kindName() {
  if constexpr (kIsNumber<T> || std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    static const std::string name = typeName<T>();
    return name;
  } else if constexpr (std::is_same_v<T, Json>) {
    return "interface";
  } else if constexpr (std::is_same_v<T, SerializedTime>) {
    return "struct";
  } else if constexpr (IsOptional<T>::value) {
    return "ptr";
  } else if constexpr (IsVector<T>::value) {
    return "slice";
  } else {
    return "map";
  }
}

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double

// A number truncated toward zero into an integer or converted into a float type.
template <class T>
T truncateNumber(const Json& v) {
  if constexpr (std::is_floating_point_v<T>) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<T>::max())
      failRange(v, numberName<T>());
    return static_cast<T>(d);
  } else {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) failRange(v, numberName<T>());
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n < static_cast<int64_t>(L::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max()))) {
        failRange(v, numberName<T>());
      }
      return static_cast<T>(n);
    }
    // The integral part through modf, which the C library itself has (trunc is in libm, which
    // the release binary does without).
    double t;
    std::modf(v.get<double>(), &t);
    // The bounds are powers of two, exact as doubles; NaN fails both comparisons.
    double lo = std::is_signed_v<T> ? -std::ldexp(1.0, L::digits) : 0.0;
    double hi = std::ldexp(1.0, L::digits);
    if (!(t >= lo && t < hi)) failRange(v, numberName<T>());
    return static_cast<T>(t);
  }
}

// A number into a 64-bit signed field: (v + 0.5) truncated toward zero, so 2.5 -> 3, -1.7 -> -1.
// Integers in the JSON text are taken exactly rather than through a double.
inline int64_t roundNumber(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) failRange(v, "int64");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n < 0 ? n + 1 : n;  // n + 0.5 truncated toward zero
  }
  double t;
  std::modf(v.get<double>() + 0.5, &t);
  if (!(t >= -kTwo63 && t < kTwo63)) failRange(v, "int64");
  return static_cast<int64_t>(t);
}

// Whether a JSON value converts to a map's value type without going element by element.
template <class V>
bool convertsTo(const Json& w) {
  if constexpr (std::is_same_v<V, Json>) {
    return true;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return w.is_string();
  } else if constexpr (std::is_same_v<V, bool>) {
    return w.is_boolean();
  } else if constexpr (kIsNumber<V>) {
    return w.is_number();
  } else {
    return false;
  }
}

// A scalar converted by an ordinary value conversion; a conversion that cannot be made is a
// caught failure.
template <class E>
E convertScalar(const Json& w) {
  if constexpr (std::is_same_v<E, Json>) {
    return w;
  } else if constexpr (std::is_same_v<E, std::string>) {
    if (!w.is_string()) failConversion(w, "string");
    return w.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<E, bool>) {
    if (!w.is_boolean()) failConversion(w, "bool");
    return w.get<bool>();
  } else {
    static_assert(kIsNumber<E>, "list and map elements must be scalars");
    if (!w.is_number()) failConversion(w, numberName<E>());
    return truncateNumber<E>(w);
  }
}

template <class T>
Error decodeField(const Site& site, const Json& v, T& out) {
  if (v.is_null()) {
    out = T{};
    return Error();
  }
  if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return mismatch(site, v, typeName<T>(), kindName<T>());
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return mismatch(site, v, typeName<T>(), kindName<T>());
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>) {
    if (!v.is_number()) return mismatch(site, v, typeName<T>(), kindName<T>());
    out = roundNumber(v);
  } else if constexpr (kIsNumber<T>) {
    if (!v.is_number()) return mismatch(site, v, typeName<T>(), kindName<T>());
    out = truncateNumber<T>(v);
  } else if constexpr (std::is_same_v<T, SerializedTime>) {
    if (!v.is_number()) return mismatch(site, v, typeName<T>(), kindName<T>());
    out = toTime(v);
  } else if constexpr (IsOptional<T>::value) {
    using R = typename T::value_type;
    static_assert(SerializedRecord<R>, "optional fields are references to records");
    if (!v.is_object()) return mismatch(site, v, typeName<T>(), kindName<T>());
    R record;
    if (Error err = ParseObject(v, record)) return err;
    out = std::move(record);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (!v.is_array()) return mismatch(site, v, typeName<T>(), kindName<T>());
    T list;
    list.reserve(v.size());
    for (const Json& element : v) {
      if constexpr (SerializedRecord<E>) {
        E record;
        if (Error err = ParseObject(element, record)) return err;
        list.push_back(std::move(record));
      } else {
        list.push_back(element.is_null() ? E{} : convertScalar<E>(element));
      }
    }
    out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    if constexpr (!std::is_same_v<K, std::string>) {
      if (v.is_object()) {
        return mismatchMap(site, v, typeName<T>(), typeName<K>(), typeName<V>());
      }
      return mismatch(site, v, typeName<T>(), kindName<T>());
    } else {
      if (!v.is_object()) return mismatch(site, v, typeName<T>(), kindName<T>());
      T map;
      for (const auto& [key, w] : v.items()) {
        if constexpr (std::is_same_v<V, Json>) {
          map.emplace(key, w);  // an object into a map of any values is stored unchanged
        } else {
          if (w.is_null()) failConversion(w, typeName<V>());
          if constexpr (IsVector<V>::value) {
            // A list value: element by element, where a null element is a failure too.
            using E = typename V::value_type;
            if (!w.is_array()) return mapValueMismatch(site, w, typeName<V>());
            V list;
            list.reserve(w.size());
            for (const Json& element : w) {
              if (!std::is_same_v<E, Json> && element.is_null()) {
                failConversion(element, typeName<E>());
              }
              list.push_back(convertScalar<E>(element));
            }
            map.emplace(key, std::move(list));
          } else {
            if (!convertsTo<V>(w)) return mapValueMismatch(site, w, typeName<V>());
            map.emplace(key, convertScalar<V>(w));
          }
        }
      }
      out = std::move(map);
    }
  } else {
    static_assert(sizeof(T) == 0, "field type not supported by serialized objects");
  }
  return Error();
}

template <class R, class T>
Error decodeAt(std::string_view record, size_t index, const SerializedField<R, T>& field,
               const Json& v, R& target) {
  return decodeField(Site{record, index, field.name}, v, target.*(field.member));
}

template <class R>
Error decodeAt(std::string_view, size_t, const SerializedSkipped&, const Json&, R&) {
  return Error();
}

template <class R>
struct IsUnion : std::false_type {};
template <class R>
struct IsUnion<SerializedUnion<R>> : std::true_type {};

}  // namespace serialized_detail

// Decodes `json` into `target`, which must be empty. On failure the error says why and the record
// may be partly filled.
template <SerializedRecord R>
Error ParseObject(const Json& json, R& target) {
  static constexpr auto cls = serializedClassOf(std::type_identity<R>{});
  constexpr bool isUnion = serialized_detail::IsUnion<std::remove_cv_t<decltype(cls)>>::value;
  constexpr size_t fieldCount = cls.fieldCount;
  try {
    auto object = serialized_detail::unwrap(json, cls.name);
    if (!object.ok()) return object.error();
    const Json& serialized = **object;
    if constexpr (isUnion) {
      return cls.parse(serialized.at("json_class"), json, target);
    } else {
      if (Error err = serialized_detail::checkClass(serialized, cls.name, fieldCount)) return err;
      const Json& data = serialized.at("data");
      Error err;
      // Fields in position order; the first error ends the decode and stays in err.
      auto decodeAll = [&]<size_t... I>(std::index_sequence<I...>) {
        return ((err = serialized_detail::decodeAt(cls.name, I, std::get<I>(cls.fields), data[I],
                                                   target),
                 !err) &&
                ...);
      };
      decodeAll(std::make_index_sequence<fieldCount>{});
      return err;
    }
  } catch (const serialized_detail::Failure& failure) {
    return serialized_detail::handleFailure(failure, cls.name, fieldCount, json);
  } catch (const std::exception& e) {
    return serialized_detail::handleFailure(serialized_detail::Failure(e.what()), cls.name,
                                            fieldCount, json);
  }
}

}  // namespace wdl::pxclient
