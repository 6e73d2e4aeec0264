/*
 * Splits query strings and URL-encoded bodies into names with their values, and looks up single
 * values with the body ahead of the query. Both sources go through parseQuery, so the same rules
 * for escapes and repeated names hold for them.
 */
#include "localapi/form_values.h"

#include "base/escape.h"
#include "base/io.h"

namespace wdl::localapi {

FormValues parseQuery(std::string_view rawQuery) {
  FormValues values;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // "a=1&&b=2" has an empty pair in the middle, which would otherwise be stored under an empty
    // name.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = queryUnescape(pair.substr(0, eq));
    // Only the first "=" separates: "a=b=c" gives "b=c", and a bare "a" gives an empty value.
    Result<std::string> value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    values[*key].push_back(*value);
  }
  return values;
}

std::optional<std::string> formValue(net::ServerRequest& request, const std::string& name) {
  const std::string& m = request.method;
  std::string type = request.headers.get("Content-Type");
  type = type.substr(0, type.find(';'));
  if ((m == "POST" || m == "PUT" || m == "PATCH") && type == "application/x-www-form-urlencoded" &&
      request.body) {
    FormValues body = parseQuery(ReadLimited(*request.body, 1048576).bytes);
    // A name present in the body wins even with an empty value; only a name the body lacks is
    // looked up in the query.
    if (auto it = body.find(name); it != body.end() && !it->second.empty()) return it->second[0];
  }
  FormValues query = parseQuery(request.rawQuery);
  if (auto it = query.find(name); it != query.end() && !it->second.empty()) return it->second[0];
  return std::nullopt;
}

}  // namespace wdl::localapi
