// The pieces of a platform reply the client reads itself: URLs (Location, api_url, proxy
// settings), Date headers, status lines, gzip bodies and the log of a failed request. The first
// byte picks the piece; the rest is its text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "net/gzip.h"
#include "net/http.h"
#include "net/http_date.h"
#include "net/url.h"
#include "pxclient/http.h"
#include "pxclient/proxy_url.h"

namespace {

void logFailedReply(std::string_view text, bool gzip, bool debug) {
  wdl::Result<wdl::net::HttpRequest> req =
      wdl::net::newRequest("POST", "https://api.test/api/audit_entries", std::string(text));
  if (!req.ok()) __builtin_trap();
  wdl::net::HttpResponse resp;
  resp.statusCode = 500;
  resp.status = "500 Internal Server Error";
  if (gzip) resp.headers.add("Content-Encoding", "gzip");
  resp.body = std::make_unique<wdl::StringReader>(std::string(text));
  size_t logged = 0;
  std::string dump = wdl::pxclient::hideCredentials(wdl::net::dumpRequestOut(*req));
  wdl::pxclient::logRequest([&](const std::string& line) { logged += line.size(); }, debug,
                            wdl::Error(), *req, dump, &resp);
  // The caller still reads the body as it came.
  if (wdl::ReadLimited(*resp.body, wdl::pxclient::kBodyLimit + 1).bytes !=
      text.substr(0, wdl::pxclient::kBodyLimit)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      wdl::Result<wdl::net::Url> u = wdl::net::parseUrl(text);
      if (u.ok()) {
        (void)u->hostname();
        (void)u->port();
        (void)u->requestUri();
        // What the client writes back must parse again. (A raw IPv6 zone with bytes beyond
        // ASCII is the known exception: it is accepted as written but not in escaped form.)
        bool plainHost = std::all_of(u->host.begin(), u->host.end(), [](char c) {
          return c != '%' && static_cast<unsigned char>(c) < 0x80;
        });
        if (plainHost && !wdl::net::parseUrl(u->toString()).ok()) __builtin_trap();
      }
      break;
    }
    case 1:
      (void)wdl::net::parseHttpDate(text);
      break;
    case 2: {
      wdl::Result<std::string> out = wdl::net::gunzipLimited(text, 1 << 20);
      if (out.ok() && out->size() > (1 << 20)) __builtin_trap();
      break;
    }
    case 3:
      (void)wdl::net::parseStatusLine(text);
      break;
    case 4: {
      std::string hidden = wdl::pxclient::hideCredentials(std::string(text));
      (void)wdl::pxclient::hideAccessToken(hidden);
      break;
    }
    case 5:
      (void)wdl::pxclient::parseProxyUrl(std::string(text));
      break;
    case 6:
      logFailedReply(text, size % 2 == 0, size % 3 == 0);
      break;
  }
  return 0;
}
