#include "net/url.h"

#include <gtest/gtest.h>

namespace wdl::net {
namespace {

struct ParseCase {
  const char* input;
  const char* scheme;
  const char* host;
  const char* path;
  const char* rawQuery;
  const char* opaque;
};

TEST(ParseUrl, Parts) {
  const ParseCase cases[] = {
      {"https://api.pallix.test/api/session/instance", "https", "api.pallix.test",
       "/api/session/instance", "", ""},
      {"HTTPS://Host:8443/a%20b?x=1&y=%41", "https", "Host:8443", "/a b", "x=1&y=%41", ""},
      {"http://[::1]:3128", "http", "[::1]:3128", "", "", ""},
      {"wss://router.test/router/connect#frag", "wss", "router.test", "/router/connect", "", ""},
      {"proxy:3128", "proxy", "", "", "", "3128"},
      {"/relative/path?q", "", "", "/relative/path", "q", ""},
      {"", "", "", "", "", ""},
      {"http://host:/x", "http", "host:", "/x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> u = parseUrl(c.input);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->opaque, c.opaque);
  }
}

TEST(ParseUrl, UserInfoHostnameAndPort) {
  Result<Url> u = parseUrl("http://us%65r:p%40ss@proxy.test:3128/");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->user, "user");
  EXPECT_TRUE(u->hasPassword);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->hostname(), "proxy.test");
  EXPECT_EQ(u->port(), "3128");
  EXPECT_EQ(parseUrl("http://[fe80::1]:80")->hostname(), "fe80::1");
  EXPECT_EQ(parseUrl("http://host")->port(), "");
}

TEST(ParseUrl, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/%4", "parse \"http://host/%4\": invalid URL escape \"%4\""},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://host/\x01",
       "parse \"http://host/\\x01\": net/url: invalid control character in URL"},
      {"127.0.0.1:3128",
       "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"http://a b@host/", "parse \"http://a b@host/\": net/url: invalid userinfo"},
  };
  for (const auto& [input, want] : cases) {
    Result<Url> u = parseUrl(input);
    ASSERT_FALSE(u.ok()) << input;
    EXPECT_EQ(u.error().message(), want);
  }
}

TEST(ParseUrl, RequestUriAndStringForm) {
  const std::pair<const char*, const char*> requestUris[] = {
      {"https://h", "/"},
      {"https://h/a b", "/a%20b"},
      {"https://h/a%2Fb?x=1", "/a%2Fb?x=1"},
      {"https://h/p?", "/p?"},
  };
  for (const auto& [input, want] : requestUris) EXPECT_EQ(parseUrl(input)->requestUri(), want);

  for (const char* s : {"https://user:pw@host:8443/a%2Fb?x=1#f", "http://[::1]:80/", "proxy:3128",
                        "file:///etc/hosts"}) {
    EXPECT_EQ(parseUrl(s)->toString(), s);
  }
}

TEST(ParseUrl, APathThatBeginsWithTwoSlashesIsWrittenBackAsAPath) {
  // Without an authority in front, "//" would read back as the start of a host.
  const std::pair<const char*, const char*> cases[] = {
      {"ws:/%2f\331]:8", "ws:/%2F%D9%5D:8"},
      {"s:/%2f\331", "s:/%2F%D9"},
      {"/%2f\331", "/%2F%D9"},
      {"s:////\331", "s:////%D9"},  // an empty authority stays one
  };
  for (const auto& [input, want] : cases) {
    Result<Url> u = parseUrl(input);
    ASSERT_TRUE(u.ok()) << input;
    EXPECT_EQ(u->toString(), want) << input;
    Result<Url> again = parseUrl(u->toString());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->path, u->path) << input;
    EXPECT_EQ(again->host, "") << input;
  }
}

}  // namespace
}  // namespace wdl::net
