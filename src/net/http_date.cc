/*
 * Turns the text of an HTTP date into a UTC time point. The entry point tries three layouts in
 * turn, and each attempt runs its own cursor from the start of the text, so a failed one leaves
 * nothing behind. A layout only collects numbers and names. One shared builder then checks that
 * they form a real date and time within the year bounds.
 */
#include "net/http_date.h"

#include <array>

namespace wdl::net {

namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr int kMinYear = 1700;
constexpr int kMaxYear = 2200;
// Indexes found here count from 0, so the parsers add 1 before building the date: "Jan" is 0 and
// becomes month 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every take* consumes on success only.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    // substr clips to what is left, so a text shorter than the literal compares unequal instead of
    // being read past its end.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int* index) {
    // Matching is by prefix: "Monday, ..." does match the short name "Mon", and that layout then
    // fails at ", " because "day" follows.
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `width` digits.
  bool number(size_t width, int* out) {
    if (s_.size() < width) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(width);
    *out = v;
    return true;
  }
  // A day of month written as two digits or as a space and one digit.
  bool paddedDay(int* out) {
    // The separator after the month is already consumed, so in "Jan  2" this sees the second
    // space.
    if (literal(" ")) return number(1, out);
    return number(2, out);
  }
  // Takes digits only, so 99:99:99 passes here and is refused in build().
  bool clock(int* h, int* m, int* sec) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, sec);
  }
  // Upper-case letters of a zone abbreviation; the known forms all mean UTC here.
  bool zone() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<system_clock::time_point> build(int year, int month, int day, int h, int m, int sec) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Years outside these bounds do not fit the clock's nanosecond time points; no server's clock is
  // that far off.
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // ok() refuses dates such as 30 February. The numbers come from digits alone and cannot be
  // negative, so upper bounds are enough; a leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
}

std::optional<system_clock::time_point> parseRfc1123(std::string_view text) {
  Scanner s(text);
  int wd, day, mon, year, h, m, sec;
  // The chain stops at the first mismatch, so build() is reached only when all the numbers have
  // been set.
  if (!(s.name(kShortDays, &wd) && s.literal(", ") && s.number(2, &day) && s.literal(" ") &&
        s.name(kMonths, &mon) && s.literal(" ") && s.number(4, &year) && s.literal(" ") &&
        s.clock(&h, &m, &sec) && s.literal(" GMT") && s.done())) {
    return std::nullopt;
  }
  return build(year, mon + 1, day, h, m, sec);
}

std::optional<system_clock::time_point> parseRfc850(std::string_view text) {
  Scanner s(text);
  int wd, day, mon, yy, h, m, sec;
  if (!(s.name(kLongDays, &wd) && s.literal(", ") && s.number(2, &day) && s.literal("-") &&
        s.name(kMonths, &mon) && s.literal("-") && s.number(2, &yy) && s.literal(" ") &&
        s.clock(&h, &m, &sec) && s.literal(" ") && s.zone() && s.done())) {
    return std::nullopt;
  }
  // Two-digit years pivot at 69: "94" gives 1994, "69" gives 1969 and "06" gives 2006.
  return build(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, sec);
}

std::optional<system_clock::time_point> parseAsctime(std::string_view text) {
  Scanner s(text);
  int wd, day, mon, year, h, m, sec;
  // This layout names no zone; the time is taken as UTC like the others.
  if (!(s.name(kShortDays, &wd) && s.literal(" ") && s.name(kMonths, &mon) && s.literal(" ") &&
        s.paddedDay(&day) && s.literal(" ") && s.clock(&h, &m, &sec) && s.literal(" ") &&
        s.number(4, &year) && s.done())) {
    return std::nullopt;
  }
  return build(year, mon + 1, day, h, m, sec);
}

}  // namespace

std::optional<system_clock::time_point> parseHttpDate(std::string_view text) {
  if (auto t = parseRfc1123(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace wdl::net
