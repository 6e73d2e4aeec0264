// application/x-www-form-urlencoded bodies as the agent sends them. Some fields arrive escaped
// (summaries, tags, audit text) and some are inserted unchanged (the token request's credentials,
// agent ids, hrefs), so each field keeps both its raw and its decoded form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange.h"

namespace wdl::sim {

struct FormField {
  std::string rawName;
  std::string rawValue;
  std::optional<std::string> name;   // decoded; empty when the escapes are malformed
  std::optional<std::string> value;  // decoded; empty when the escapes are malformed
};

using Form = std::vector<FormField>;

// Splits at '&' and the first '='; never fails (a field without '=' has an empty value).
Form parseForm(std::string_view body);

// The form of a request, which must be sent as application/x-www-form-urlencoded.
Result<Form> readForm(const Request& req);

// The first field whose decoded (or raw) name is `name`, or nullptr.
const FormField* findField(const Form& form, std::string_view name);

// The decoded value of a required field; the error names the field and what is wrong with it.
Result<std::string> requiredValue(const Form& form, std::string_view name);

// The decoded value of an optional field; an error only when present and malformed.
Result<std::optional<std::string>> optionalValue(const Form& form, std::string_view name);

// Decoded values of every field of that name, in order (repeated keys such as "tags[]").
Result<std::vector<std::string>> allValues(const Form& form, std::string_view name);

// True when the field's raw value, or its decoded value, equals `expected`: fields inserted
// unescaped by the agent must match as they are, hand-written clients may escape them.
bool fieldEquals(const FormField& field, std::string_view expected);

}  // namespace wdl::sim
