// URL parsing with the forms the agent meets: scheme://user:password@host:port/path?query#frag.
// The rules (what is accepted, how parts are unescaped, the error texts) are those of the URL
// parser the platform's own tooling uses, so a URL accepted or refused there is treated the same
// here.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace wdl::net {

// Host and port of "host:port" or "[v6]:port" (brackets removed); the port is empty when absent
// or not all digits.
std::pair<std::string, std::string> splitHostPort(const std::string& hostPort);

struct Url {
  std::string scheme;    // lower case, without "://"
  std::string user;      // unescaped
  std::string password;  // unescaped
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;         // host, or host:port; IPv6 literals keep their brackets
  std::string path;         // unescaped
  std::string rawPath;      // the path as written, when escapedPath() would write it otherwise
  std::string rawQuery;     // without '?'
  bool forceQuery = false;  // the URL ended in a lone '?'
  bool omitHost = false;    // "scheme:/path" without "//"
  std::string fragment;     // unescaped
  std::string opaque;       // for "scheme:opaque" forms without "//"

  std::string hostname() const;  // host without port or brackets
  std::string port() const;      // empty when not given
  std::string escapedPath() const;
  // What goes on an HTTP request line: the escaped path (or "/"), then "?" and the raw query.
  std::string requestUri() const;
  std::string toString() const;  // the URL written back, password included
};

// Fails with the parse error's text (for example: parse "x": missing protocol scheme).
Result<Url> parseUrl(std::string_view text);

}  // namespace wdl::net
