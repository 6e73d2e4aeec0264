#include "net/url.h"

#include <algorithm>
#include <optional>

#include "base/printf_format.h"
#include "base/strings.h"

namespace wdl::net {

namespace {

// Which part of a URL a byte is escaped or unescaped for; the rules differ per part.
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != set.npos;
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if ((part == Part::Host || part == Part::Zone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (oneOf(c, "-_.~")) return false;
  if (oneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::Path:
        return c == '?';
      case Part::PathSegment:
        return oneOf(c, "/;,?");
      case Part::UserPassword:
        return oneOf(c, "@/?:");
      case Part::QueryComponent:
        return true;
      case Part::Fragment:
        return false;
      default:
        break;
    }
  }
  if (part == Part::Fragment && oneOf(c, "!()*")) return false;
  return true;
}

Error escapeError(std::string_view s) {
  return Error::New(printf_format::sprintf("invalid URL escape %q", s));
}

Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view seq = s.substr(i, 3);
      // Hosts may carry escapes only for non-ASCII bytes, plus the "%25" zone separator.
      if (part == Part::Host && hexDigitValue(s[i + 1]) < 8 && seq != "%25")
        return escapeError(seq);
      if (part == Part::Zone) {
        unsigned char v =
            static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, Part::Host)) return escapeError(seq);
      }
      i += 3;
    } else {
      if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
        return Error::New(
            printf_format::sprintf("invalid character %q in host name", s.substr(i, 1)));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && part == Part::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// True when s is a valid escaped form for the part (the bytes left unescaped may stand as is).
bool validEncoded(std::string_view s, Part part) {
  return std::all_of(s.begin(), s.end(), [part](char c) {
    return oneOf(static_cast<unsigned char>(c), "!$&'()*+,;=:@[]%") ||
           !shouldEscape(static_cast<unsigned char>(c), part);
  });
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(static_cast<unsigned char>(c)) ||
           oneOf(static_cast<unsigned char>(c), "-._:~!$&'()*+,;=%@");
  });
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::New(printf_format::sprintf("invalid port %q after host", colonPort));
    }
    // An IPv6 zone ("%25" + zone) allows more bytes than the address itself.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = unescape(host.substr(0, zone), Part::Host);
      if (!h1.ok()) return h1.error();
      Result<std::string> h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2.ok()) return h2.error();
      Result<std::string> h3 = unescape(host.substr(close), Part::Host);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error::New(printf_format::sprintf("invalid port %q after host", colonPort));
    }
  }
  return unescape(host, Part::Host);
}

Error parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  Result<std::string> host =
      parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url.host = std::move(host).value();
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  Result<std::string> user = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!user.ok()) return user.error();
  url.user = std::move(user).value();
  url.hasUser = true;
  if (colon != std::string_view::npos) {
    Result<std::string> password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password.ok()) return password.error();
    url.password = std::move(password).value();
    url.hasPassword = true;
  }
  return Error();
}

Error setPath(std::string_view p, Url& url) {
  Result<std::string> path = unescape(p, Part::Path);
  if (!path.ok()) return path.error();
  url.path = std::move(path).value();
  url.rawPath = escape(url.path, Part::Path) == p ? "" : std::string(p);
  return Error();
}

// Splits off a leading "scheme:"; a text whose first colon follows a byte that cannot be part of
// a scheme has no scheme at all.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Error parseWithoutFragment(std::string_view raw, Url& url) {
  if (hasControlByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    url.path = "*";
    return Error();
  }
  Result<std::pair<std::string, std::string_view>> scheme = getScheme(raw);
  if (!scheme.ok()) return scheme.error();
  url.scheme = lowerAscii(scheme->first);
  std::string_view rest = scheme->second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return Error();
    }
    // A relative reference whose first segment holds a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, url)) return err;
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omitHost = true;
  }
  return setPath(rest, url);
}

Error parseError(std::string_view raw, const Error& cause) {
  return Error::New(printf_format::sprintf("parse %q: %s", raw, cause.message()));
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  Url url;
  if (Error err = parseWithoutFragment(withoutFragment, url)) {
    return parseError(withoutFragment, err);
  }
  if (hash != std::string_view::npos) {
    Result<std::string> fragment = unescape(text.substr(hash + 1), Part::Fragment);
    if (!fragment.ok()) return parseError(text, fragment.error());
    url.fragment = std::move(fragment).value();
  }
  return url;
}

std::pair<std::string, std::string> splitHostPort(const std::string& hostPort) {
  std::string host = hostPort;
  std::string port;
  size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(hostPort).substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

std::string Url::hostname() const { return splitHostPort(host).first; }

std::string Url::port() const { return splitHostPort(host).second; }

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Part::Path)) {
    Result<std::string> p = unescape(rawPath, Part::Path);
    if (p.ok() && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Part::Path);
}

std::string Url::requestUri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else if (out.rfind("//", 0) == 0) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        authority = !host.empty() || !path.empty() || hasUser;
        if (authority) out += "//";
        if (hasUser) {
          out += escape(user, Part::UserPassword);
          if (hasPassword) out += ":" + escape(password, Part::UserPassword);
          out += "@";
        }
        if (!host.empty()) out += escape(host, Part::Host);
      }
    }
    std::string p = escapedPath();
    // Without an authority in front, a path that begins with "//" would read back as one; its
    // second slash is escaped instead, which unescapes to the same path.
    if (!authority && p.rfind("//", 0) == 0) p.replace(1, 1, "%2F");
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escape(fragment, Part::Fragment);
  return out;
}

}  // namespace wdl::net
