/*
 * Decodes the engine's JSON statistics into a ContainerStats, all or nothing. decodeStats first
 * requires an object with a valid read time, then reads the sections through a Decoder, which
 * yields a zero or empty value for a bad field and remembers the problem. The walk therefore needs
 * no check after each field, but the remembered error must be looked at before the result is
 * handed out.
 */
#include "docker/container_stats.h"

#include <cctype>

#include "base/json.h"

namespace wdl::docker {

namespace {

class Decoder {
 public:
  Error error() const { return error_; }

  uint64_t counter(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // A signed number passes if it is not negative. A fraction passes neither test and falls
    // through to the error, as -1 does.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
    fail(std::string("field ") + key + " is not an unsigned 64-bit integer");
    return 0;
  }

  // Returns a reference into the parent, or to one shared empty object, so the parent must outlive
  // its use. Calls can be nested: with no "cpu_stats", the lookup of "cpu_usage" runs on the empty
  // object and every counter below it is 0.
  const Json& object(const Json& parent, const char* key) {
    static const Json empty = Json::object();
    if (!parent.is_object()) return empty;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return empty;
    if (!it->is_object()) {
      fail(std::string("field ") + key + " is not an object");
      return empty;
    }
    return *it;
  }

  std::vector<BlkioEntry> entries(const Json& parent, const char* key) {
    std::vector<BlkioEntry> out;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return out;
    if (!it->is_array()) {
      fail(std::string("field ") + key + " is not a list");
      return out;
    }
    for (const Json& e : *it) {
      if (!e.is_object()) {
        fail(std::string("field ") + key + " has an entry that is not an object");
        // A bad entry drops the whole list, while a bad number inside an entry leaves a 0 there;
        // either way the recorded error makes decodeStats fail.
        return {};
      }
      BlkioEntry entry;
      entry.major = counter(e, "major");
      entry.minor = counter(e, "minor");
      entry.value = counter(e, "value");
      auto op = e.find("op");
      if (op != e.end() && op->is_string()) {
        entry.op = op->get<std::string>();
      } else if (op != e.end() && !op->is_null()) {
        fail(std::string("field ") + key + " has an op that is not a string");
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  void fail(std::string why) {
    // Keeps the first problem only, so the message names the earliest bad field that was read.
    if (!error_) error_ = Error::New("cannot decode stats: " + why);
  }

 private:
  Error error_;
};

// Reads `n` digits at `at` into `out`.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // Here `out` is not written at all, and a non-digit later leaves a partial value, so callers may
  // use it only after a true result.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  Error bad = Error::New("cannot parse time \"" + std::string(s) + "\"");
  int y, mo, d, h, mi, sec;
  // The length test comes before the first s[...] so that no index runs past the end. Twenty
  // characters is the shortest form: "2026-12-21T14:29:54Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return bad;
  }
  // The date type takes impossible days such as 30 February; date.ok() below refuses them. A leap
  // second of 60 is let through and carries into the next minute in the final sum.
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The clock's range is about 1678 to 2262; the engine's zero time (year 1) is no reading.
  if (!date.ok() || y < 1700 || y > 2200 || h > 23 || mi > 59 || sec > 60) return bad;
  size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    int64_t ns = 0;
    size_t n = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // Digits after the ninth are skipped, not rounded, but still counted in n.
      if (n < 9) ns = ns * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad;
    // Scales short fractions up to nanoseconds: ".25" gives ns = 25 and n = 2, and seven more
    // factors of ten make 250000000.
    for (size_t i = n; i < 9; ++i) ns *= 10;
    frac = nanoseconds(ns);
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    // UTC
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-') && at + 6 == s.size() &&
             s[at + 3] == ':') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || !digits(s, at + 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
  } else {
    return bad;
  }
  // Subtracting the offset gives UTC: 14:00 at +02:00 becomes 12:00, and a negative offset adds.
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  return time_point_cast<system_clock::duration>(t + frac);
}

Result<ContainerStats> decodeStats(std::string_view body) {
  Result<Json> parsed = parseJson(body);
  if (!parsed.ok()) return parsed.error();
  const Json& root = *parsed;
  if (!root.is_object()) return Error::New("cannot decode stats: not an object");
  ContainerStats s;
  Decoder d;

  auto read = root.find("read");
  if (read == root.end() || !read->is_string()) {
    return Error::New("cannot decode stats: no read time");
  }
  Result<std::chrono::system_clock::time_point> when = parseRfc3339(read->get<std::string>());
  if (!when.ok()) return when.error();
  s.read = *when;

  const Json& net = d.object(root, "network");
  s.network.rx_bytes = d.counter(net, "rx_bytes");
  s.network.rx_packets = d.counter(net, "rx_packets");
  s.network.rx_errors = d.counter(net, "rx_errors");
  s.network.rx_dropped = d.counter(net, "rx_dropped");
  s.network.tx_bytes = d.counter(net, "tx_bytes");
  s.network.tx_packets = d.counter(net, "tx_packets");
  s.network.tx_errors = d.counter(net, "tx_errors");
  s.network.tx_dropped = d.counter(net, "tx_dropped");

  const Json& usage = d.object(d.object(root, "cpu_stats"), "cpu_usage");
  s.cpu.total_usage = d.counter(usage, "total_usage");
  s.cpu.usage_in_usermode = d.counter(usage, "usage_in_usermode");
  s.cpu.usage_in_kernelmode = d.counter(usage, "usage_in_kernelmode");

  const Json& memory = d.object(root, "memory_stats");
  s.memoryUsage = d.counter(memory, "usage");
  const Json& details = d.object(memory, "stats");
  // Copies every key the engine sends, so one bad value here fails the snapshot even if no metric
  // uses that key.
  for (auto it = details.begin(); it != details.end(); ++it) {
    s.memoryStats[it.key()] = d.counter(details, it.key().c_str());
  }

  const Json& blkio = d.object(root, "blkio_stats");
  s.ioServiceBytes = d.entries(blkio, "io_service_bytes_recursive");
  s.ioServiced = d.entries(blkio, "io_serviced_recursive");

  // The only check of the fields read through the Decoder; returning `s` before it would pass off
  // zeros as real figures.
  if (Error err = d.error()) return err;
  return s;
}

}  // namespace wdl::docker
