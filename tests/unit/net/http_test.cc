/*
 * Checks the building blocks around HTTP messages without opening a connection: header lists,
 * request serialization, status lines, dates and gzip decoding. Each test feeds literal input to
 * one function and compares the exact output or error text, so a change in wording or header order
 * fails here. Tables of bad input pin down what the parsers must refuse.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include "net/gzip.h"
#include "net/http_date.h"
#include "unit/net/test_http_server.h"

namespace wdl::net {
namespace {

TEST(Headers, SetReplacesAndNamesIgnoreCase) {
  Headers h;
  h.add("X-Account", "1");
  h.add("x-account", "2");
  // add keeps both entries, and get returns the first. The later set then replaces the two with
  // one.
  EXPECT_EQ(h.get("X-ACCOUNT"), "1");
  h.set("X-Account", "3");
  ASSERT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.get("x-account"), "3");
  h.remove("X-ACCOUNT");
  EXPECT_FALSE(h.has("X-Account"));
  // A missing header reads as an empty string, so only has() can tell it from a header with an
  // empty value.
  EXPECT_EQ(h.get("X-Account"), "");
}

TEST(DumpRequestOut, GetAndPostAsOnTheWire) {
  Result<HttpRequest> get = newRequest("GET", "https://api.test:8443/api/x?y=1");
  ASSERT_TRUE(get.ok());
  get->headers.set("User-Agent", "Wendrelmo/1");
  // Host comes first and keeps the explicit port. Without a body there is no Content-Length; the
  // POST below gets one of 3, for a=b, after the caller's headers.
  EXPECT_EQ(dumpRequestOut(*get),
            "GET /api/x?y=1 HTTP/1.1\r\nHost: api.test:8443\r\nUser-Agent: Wendrelmo/1\r\n\r\n");

  Result<HttpRequest> post = newRequest("POST", "https://api.test/api/oauth2", "a=b");
  ASSERT_TRUE(post.ok());
  post->headers.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(dumpRequestOut(*post),
            "POST /api/oauth2 HTTP/1.1\r\nHost: api.test\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b");
}

TEST(NewRequest, BadUrlGivesTheParseError) {
  Result<HttpRequest> r = newRequest("GET", "https://h:x/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parse \"https://h:x/\": invalid port \":x\" after host");
}

TEST(ParseStatusLine, Forms) {
  // A trailing CRLF is accepted and dropped. The reason text is optional, but the code must be
  // exactly three digits: 20x and 2000 both fail.
  Result<StatusLine> s = parseStatusLine("HTTP/1.1 404 Not Found\r\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->proto, "HTTP/1.1");
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->status, "404 Not Found");
  EXPECT_EQ(parseStatusLine("HTTP/1.0 204")->status, "204");
  for (const char* bad : {"HTTP/1.1", "HTTP/1.1 20x OK", "FTP 200 OK", "HTTP/1.1 2000 OK"}) {
    EXPECT_FALSE(parseStatusLine(bad).ok()) << bad;
  }
}

TEST(ParseHttpDate, AcceptedAndRejectedForms) {
  using std::chrono::system_clock;
  const auto want = system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  // The three forms that HTTP accepts for dates. The second has a two-digit year, where 06 must
  // become 2006, and the third pads the day with a space and names no zone.
  for (const char* ok : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                         "Mon Jan  2 15:04:05 2006"}) {
    auto t = parseHttpDate(ok);
    ASSERT_TRUE(t.has_value()) << ok;
    EXPECT_EQ(*t, want) << ok;
  }
  // Impossible values are refused rather than carried over: 31 Feb must not become a day in March,
  // nor hour 25 the next day. Zones other than GMT and trailing text are refused as well.
  for (const char* bad :
       {"", "yesterday", "Mon, 02 Jan 2006 15:04:05 CET", "Mon, 31 Feb 2006 15:04:05 GMT",
        "Mon, 02 Jan 2006 25:04:05 GMT", "Mon, 02 Jan 2006 15:04:05 GMT trailing",
        "2006-01-02T15:04:05Z", "Mon, 02 Jan 0001 15:04:05 GMT", "Mon Jan  2 15:04:05 9999"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

TEST(GunzipLimited, DecodesCapsAndRejects) {
  std::string text(3000, 'x');
  text += "tail";
  std::string gz = testing::gzipBytes(text);
  EXPECT_EQ(gunzipLimited(gz, 1 << 20).value(), text);
  // Reaching the limit is not an error; the result is cut to its first 10 bytes. Several gzip
  // members in a row decode to their joined text.
  EXPECT_EQ(gunzipLimited(gz, 10).value(), std::string(10, 'x'));
  EXPECT_EQ(gunzipLimited(gz + testing::gzipBytes("more"), 1 << 20).value(), text + "more");

  // Empty input is told apart from input that breaks off, whether inside the 10-byte header or
  // later. Bytes after a complete member are read as the start of another, so "junk" is an invalid
  // header.
  const std::pair<std::string, const char*> bad[] = {
      {"", "EOF"},
      {"not gzip at all", "gzip: invalid header"},
      {gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {gz.substr(0, 5), "unexpected EOF"},
      {gz + "junk", "gzip: invalid header"},
  };
  for (const auto& [input, want] : bad) {
    Result<std::string> r = gunzipLimited(input, 1 << 20);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  std::string corrupt = gz;
  // The last 8 bytes are the CRC-32 and then the length, 4 bytes each, so the sixth from the end
  // lies in the checksum. XOR with a nonzero value is certain to change it.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  EXPECT_EQ(gunzipLimited(corrupt, 1 << 20).error().message(), "gzip: invalid checksum");
}

}  // namespace
}  // namespace wdl::net
