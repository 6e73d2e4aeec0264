#include "form.h"

#include "base/escape.h"

namespace wdl::sim {

namespace {

std::optional<std::string> decode(std::string_view raw) {
  auto decoded = queryUnescape(raw);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace

Form parseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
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
