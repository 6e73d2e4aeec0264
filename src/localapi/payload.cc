/*
 * Turns a request body into one string: bytes of another content type pass through unparsed, while
 * JSON must be an object whose "payload" is a string, so a number there gives the
 * missing-parameter error.
 */
#include "localapi/payload.h"

#include "base/json.h"

namespace wdl::localapi {

Result<std::string> readPayload(net::ServerRequest& request) {
  LimitedRead body = ReadLimited(*request.body, kPayloadLimit);
  if (body.error) return body.error;
  if (request.headers.get("Content-Type") != "application/json") return std::move(body.bytes);
  Result<Json> doc = parseJson(body.bytes);
  if (!doc.ok()) return doc.error();
  auto member = doc->is_object() ? doc->find("payload") : doc->end();
  if (member == doc->end() || !member->is_string()) return Error::New("payload parameter missing");
  return member->get<std::string>();
}

}  // namespace wdl::localapi
