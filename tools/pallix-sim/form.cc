/*
 * Turns a form body into fields and answers lookups by name. Parsing rejects nothing: a bad escape
 * leaves the decoded half of a field empty, and the error appears only when a caller asks for that
 * field's value. Lookups accept a match on either the decoded or the raw name, so a field sent as
 * tags[] and one sent as tags%5B%5D are both found under tags[].
 */
#include "form.h"

namespace wdl::sim {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one name or value: '+' is a space, %XX a byte. The simulator decodes on its own
// rather than with the agent's unescaper, so a fault in the agent's escaping shows here.
std::optional<std::string> decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] != '%') {
      out.push_back(raw[i]);
    } else {
      // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 rejects it, while
      // "%41" passes because 2 < 3.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %C3 gives 12 * 16 + 3 = 195; the resulting bytes are not checked as UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

Form parseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    // npos + 1 wraps to 0, so without the explicit empty view the last part would be parsed again
    // forever.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    FormField f;
    f.rawName = std::string(part.substr(0, eq));
    f.rawValue = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    f.name = decode(f.rawName);
    f.value = decode(f.rawValue);
    form.push_back(std::move(f));
  }
  return form;
}

Result<Form> readForm(const Request& req) {
  std::string type = req.header("Content-Type");
  // A prefix test, so parameters such as "; charset=utf-8" pass, but the media type itself must be
  // in lower case.
  if (!type.starts_with("application/x-www-form-urlencoded")) {
    return Error::New("expected Content-Type application/x-www-form-urlencoded, got \"" + type +
                      "\"");
  }
  return parseForm(req.body);
}

const FormField* findField(const Form& form, std::string_view name) {
  for (const auto& f : form) {
    if ((f.name && *f.name == name) || f.rawName == name) return &f;
  }
  return nullptr;
}

Result<std::string> requiredValue(const Form& form, std::string_view name) {
  const FormField* f = findField(form, name);
  if (!f) return Error::New("missing form field \"" + std::string(name) + "\"");
  if (!f->value) {
    return Error::New("form field \"" + std::string(name) +
                      "\" has a malformed %-escape: " + f->rawValue);
  }
  return *f->value;
}

Result<std::optional<std::string>> optionalValue(const Form& form, std::string_view name) {
  // Separates an absent field, which gives nullopt, from one sent as "name=", which gives an empty
  // string.
  if (!findField(form, name)) return std::optional<std::string>();
  auto v = requiredValue(form, name);
  if (!v.ok()) return v.error();
  return std::optional<std::string>(std::move(v).value());
}

Result<std::vector<std::string>> allValues(const Form& form, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& f : form) {
    if (!((f.name && *f.name == name) || f.rawName == name)) continue;
    if (!f.value) {
      return Error::New("form field \"" + std::string(name) +
                        "\" has a malformed %-escape: " + f.rawValue);
    }
    values.push_back(*f.value);
  }
  return values;
}

bool fieldEquals(const FormField& field, std::string_view expected) {
  return field.rawValue == expected || (field.value && *field.value == expected);
}

}  // namespace wdl::sim
