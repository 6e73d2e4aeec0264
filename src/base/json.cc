/*
 * Converts between JSON text and the JSON library's value types. Parsing takes two passes: prepare
 * scans the raw text, refuses deep nesting and repairs broken Unicode, then the library parses the
 * result and its exceptions are turned into Error values. Writing is a recursive walk that appends
 * each value to one output string. The writer is the code's own, not the library's dump, so that
 * escaping and number forms follow the rules set here.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"

namespace wdl {

namespace {

// Deeper documents are refused: the encoder and the formatter walk values recursively, and 512
// levels are far beyond anything the platform sends while keeping the stack use small.
constexpr int kMaxDepth = 512;

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters and the HTML-sensitive < > & as \u00XX, so the text is safe
          // to embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    utf8::Decoded d = utf8::decode(s);
    // A genuine U+FFFD in the text is three bytes long, so the width of 1 tells a malformed byte
    // apart. Only that byte is dropped, and decoding resumes at the next one.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a JavaScript string literal.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. Sizes from 1e-6 up to but not
// including 1e21 are written in full, others with an exponent: 0.000001 stays as it is, while 1e21
// becomes 1e+21.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no form for these; null keeps the document readable.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is below 1e-6 too; without the first test it would be written as 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // A two-digit negative exponent with a leading zero loses the zero: 1e-07 becomes 1e-7.
    size_t n = text.size();
    // For "1e-07" n is 5, so the three tests see 'e', '-' and '0'; the first three characters are
    // kept and the '7' is added. "1e-10" has a '1' in that place and stays whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

// Raw bytes travel as a base64 text, as the platform's encoder writes byte slices.
template <class Bytes>
void appendBase64(std::string& out, const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t n = bytes.size();
  for (size_t i = 0; i < n; i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four groups of six. Absent bytes
    // count as zero bits and their places are filled with '=': the single byte 0x4D gives "TQ==".
    uint32_t chunk = uint32_t(bytes[i]) << 16;
    if (i + 1 < n) chunk |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < n) chunk |= uint32_t(bytes[i + 2]);
    out.push_back(kAlphabet[chunk >> 18 & 63]);
    out.push_back(kAlphabet[chunk >> 12 & 63]);
    out.push_back(i + 1 < n ? kAlphabet[chunk >> 6 & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[chunk & 63] : '=');
  }
  out.push_back('"');
}

// Serves both JSON types. Object members come out in the order in which the container yields them,
// and no spaces or line breaks are added.
template <class J>
void appendValue(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    // Kept apart from the signed case, as values above the int64_t maximum would turn negative
    // there.
    case value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    case value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      appendBase64(out, v.get_binary());
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, k);
        out.push_back(':');
        appendValue(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// Reads four hex digits at i: "00e9" gives 233. Too little text or a wrong digit gives -1, which
// lies outside the surrogate ranges, so callers need no separate test for failure.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The text as the parser should see it. Like the platform's decoder, malformed UTF-8 and
// unpaired surrogate escapes inside strings become U+FFFD instead of failing the document.
struct Prepared {
  bool tooDeep = false;
  bool changed = false;
  std::string text;  // only when changed
};

// Follows only strings, escapes and brackets; other syntax errors are left for the parser to
// report. Brackets inside strings do not count towards the depth. Text that needs no repair is not
// copied, and changed stays false.
Prepared prepare(std::string_view in) {
  Prepared p;
  size_t flushed = 0;
  // Copies the untouched input since the last replacement, then the substitute. Calls must come in
  // ascending order of position, since flushed marks how far the input has been used up.
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    p.text.append(in.substr(flushed, at - flushed));
    p.text.append(with);
    flushed = at + len;
    p.changed = true;
  };
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        // Level 512 passes and level 513 is refused, before the parser sees the text.
        if (++depth > kMaxDepth) {
          p.tooDeep = true;
          return p;
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < in.size() && in[i + 1] == 'u') {
        int r = hex4(in, i + 2);
        if (r >= 0xD800 && r <= 0xDFFF) {
          bool pair = r < 0xDC00 && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u';
          int low = pair ? hex4(in, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
          } else {
            // Replaces only this escape of 6 bytes. What follows is judged afresh, so a high
            // surrogate before a complete pair is lost without harming the pair.
            replace(i, 6, "\\ufffd");
            i += 6;
          }
          continue;
        }
      }
      i += 2;
    } else if (c >= 0x80) {
      utf8::Decoded d = utf8::decode(in.substr(i));
      if (d.rune == utf8::kRuneError && d.width == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += d.width;
    } else {
      ++i;
    }
  }
  // Adds the rest of the input behind the last replacement.
  if (p.changed) p.text.append(in.substr(flushed));
  return p;
}

// `whole`: the text must hold one value and nothing else; otherwise what follows the first value
// is not read.
template <class J>
Result<J> parse(std::string_view text, bool whole) {
  // The scan covers the whole text even when only the first value is wanted, so deep nesting
  // further on also refuses it.
  Prepared p = prepare(text);
  if (p.tooDeep) {
    return Error::New("cannot parse JSON: nesting deeper than " + std::to_string(kMaxDepth) +
                      " levels");
  }
  // From here text views p.text, so p must live until parsing is done.
  if (p.changed) text = p.text;
  try {
    if (whole) return J::parse(text.begin(), text.end());
    // Extraction from a stream stops after one value, whereas J::parse treats further text as an
    // error: {"a":1} x succeeds here and fails there.
    std::istringstream in{std::string(text)};
    J value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    // The library's text starts with its own tag ("[json.exception.parse_error.101] ").
    std::string_view what = e.what();
    // Cuts through the "] " that closes the tag; a message that does not start with '[' is kept
    // whole.
    if (size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Error::New(std::string(what));
  } catch (const std::exception& e) {
    // Catches failures that are not the library's own, such as std::bad_alloc, so these too come
    // back as an Error.
    return Error::New(std::string("cannot parse JSON: ") + e.what());
  }
}

}  // namespace

std::string marshalJson(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string marshalJson(const OrderedJson& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

Result<Json> parseJson(std::string_view text) { return parse<Json>(text, true); }

Result<Json> parseFirstJson(std::string_view text) { return parse<Json>(text, false); }

Result<OrderedJson> parseOrderedJson(std::string_view text) {
  return parse<OrderedJson>(text, true);
}

// Returns string literals, so the pointer stays valid and must not be freed.
const char* jsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    // Signed, unsigned and floating-point values share one name.
    default:
      return "number";
  }
}

}  // namespace wdl
