// URL parsing with the forms the agent meets: scheme://user:password@host:port/path?query#frag.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl::net {

struct Url {
  std::string scheme;    // lower case, without "://"
  std::string user;      // unescaped
  std::string password;  // unescaped
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host, or host:port; IPv6 literals keep their brackets
  std::string path;      // unescaped
  std::string rawQuery;  // without '?'
  std::string fragment;
  std::string opaque;    // for "scheme:opaque" forms without "//"

  std::string hostname() const;  // host without port or brackets
  std::string port() const;      // empty when not given
  std::string toString() const;  // the URL written back, password included
};

// Fails with the parse error's text (for example: parse "x": missing protocol scheme).
Result<Url> parseUrl(std::string_view text);

}  // namespace wdl::net
