// JSON helpers over nlohmann::json. nlohmann::json keeps object keys sorted (std::map);
// nlohmann::ordered_json keeps them in insertion order, for records with a fixed field order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text as the platform's own encoder writes it: no spaces, '<' '>' '&' as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, numbers in the shortest form
// that reads back (integers without a fraction; floats with an exponent only below 1e-6 or from
// 1e21 on, as in 1e+21).
std::string marshalJson(const Json& value);
std::string marshalJson(const OrderedJson& value);

// Parses one JSON value. Never throws; the error text says what is wrong. Depth is limited so
// hostile input cannot exhaust the stack.
Result<Json> parseJson(std::string_view text);
// The same for the first value of the text; what follows it is not read.
Result<Json> parseFirstJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// The kind of a value as decoding errors name it: "null", "bool", "string", "array", "object",
// "binary" or "number".
const char* jsonKind(const Json& value);

}  // namespace wdl
