// The formatter mirrors the platform's printf: the parsing of a directive, the flags and the
// padding rules, and the default forms of composite values, so that messages and logs read the
// same byte for byte.
#include "base/printf_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/local_time.h"
#include "base/utf8.h"

namespace wdl::printf_format {

// ---------------------------------------------------------------------------------------------
// Values

Value::Value(const Error& e) {
  // Only an error that tests true fills the value; otherwise the members keep their defaults.
  if (e) {
    kind = Kind::Error;
    s = e.message();
    typeName = "*errors.errorString";
  }
}

namespace {

// Converts a JSON tree by recursion, one Value per node. Null has no case of its own and falls to
// the default branch, which returns a default-constructed Value.
template <class J>
Value fromJson(const J& j) {
  using nlohmann::detail::value_t;
  Value v;
  switch (j.type()) {
    case value_t::boolean:
      return Value(j.template get<bool>());
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      // Decoded JSON numbers are float64 values on the platform's side.
      return Value(j.template get<double>());
    case value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case value_t::binary:
      return Value::Bytes(std::string(j.get_binary().begin(), j.get_binary().end()));
    case value_t::array:
      v.kind = Value::Kind::List;
      v.typeName = "[]interface {}";
      for (const auto& e : j) v.items.push_back(fromJson(e));
      return v;
    case value_t::object:
      v.kind = Value::Kind::Map;
      v.typeName = "map[string]interface {}";
      // A map is stored flat, with keys at even positions and each key's value right after it.
      // printValue relies on this pairing.
      for (const auto& [k, e] : j.items()) {
        v.items.emplace_back(k);
        v.items.push_back(fromJson(e));
      }
      return v;
    default:
      return v;
  }
}

}  // namespace

Value::Value(const Json& j) : Value(fromJson(j)) {}
Value::Value(const OrderedJson& j) : Value(fromJson(j)) {}

// fieldNames and items grow together, so index i means the same field in both; printValue reads
// them side by side.
Value Value::Struct(std::string typeName, std::vector<Field> fields) {
  Value v;
  v.kind = Kind::Struct;
  v.typeName = std::move(typeName);
  for (Field& field : fields) {
    v.fieldNames.push_back(std::move(field.name));
    v.items.push_back(std::move(field.value));
  }
  return v;
}

Value Value::Bytes(std::string bytes) {
  Value v;
  v.kind = Kind::Bytes;
  v.s = std::move(bytes);
  v.typeName = "[]uint8";
  return v;
}

Value Value::Pointer(Value target) {
  Value v;
  v.kind = Kind::Pointer;
  // The type name has to be read before the next line moves the target away.
  v.typeName = "*" + target.typeName;
  v.target = std::make_shared<Value>(std::move(target));
  return v;
}

Value Value::Stringer(std::string text, std::string typeName) {
  Value v;
  v.kind = Kind::Stringer;
  v.s = std::move(text);
  v.typeName = std::move(typeName);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Numbers as text

namespace {

// Index 16 holds the letter of the hex prefix, so one pointer picks the case of both the digits
// and the "0x" or "0X".
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Decimal digits of a value: 0.d1d2d3... x 10^dp, without trailing zeros; no digits for zero.
struct Digits {
  // 1234.5 is d "12345" with dp 4, and 0.00123 is d "123" with dp -2.
  std::string d;
  int dp = 0;
};

// Digits of |v| from a scientific rendering "d.ddde+XX".
Digits digitsFrom(std::string_view sci) {
  Digits out;
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over, while a '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Moving the point from after the first digit to before it raises the exponent by one:
  // "1.50e+03" becomes d "15", dp 4.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Shortest digits that read back as |v| at the given precision (64 or 32 bits).
Digits shortestDigits(double v, int bits) {
  // For 32 bits the value is narrowed first. Otherwise a float 0.1, widened to double, would show
  // the extra digits that only a double needs.
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return digitsFrom(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// |v| correctly rounded to `n` significant digits (n >= 1).
Digits roundedDigits(double v, int n) {
  // to_chars counts the digits after the point, hence n - 1. The 32 spare bytes hold the point and
  // the exponent.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return digitsFrom(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

// Writes one digit, `prec` further digits and an exponent of at least two digits. Positions past
// the stored digits become zeros: d "15", dp 4 and prec 3 give 1.500e+03.
void appendE(std::string& out, const Digits& g, int prec, char e) {
  out.push_back(g.d.empty() ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      out.push_back(i < static_cast<int>(g.d.size()) ? g.d[static_cast<size_t>(i)] : '0');
    }
  }
  out.push_back(e);
  int exp = g.d.empty() ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// Writes plain notation, filling with zeros on either side of the stored digits. d "15" with dp 4
// and prec 0 gives 1500; d "123" with dp -2 and prec 5 gives 0.00123, because j is negative for
// the first two places.
void appendF(std::string& out, const Digits& g, int prec) {
  int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; ++i) out.push_back(i < nd ? g.d[static_cast<size_t>(i)] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// v in the form 'e', 'E', 'f', 'F', 'g' or 'G' with `prec` digits (-1: the shortest that reads
// back), with a leading sign only when negative; "+Inf", "-Inf" and "NaN" for the special values.
std::string formatFloat(double v, char fmt, int prec, int bits) {
  // The special values leave first, since the digit helpers below expect a finite number.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  // Setting bit 0x20 lowers an ASCII letter, so the branches below test one case and fmt itself
  // still decides between 'e' and 'E'.
  char lower = static_cast<char>(fmt | 0x20);
  if (lower == 'f' && prec >= 0) {
    // The largest double has 309 digits before the point, so 330 bytes beyond the precision are
    // enough.
    std::string buf(static_cast<size_t>(prec) + 330, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr);
    return out;
  }
  bool shortest = prec < 0;
  Digits g;
  if (shortest) {
    // Zero is passed as an empty digit string, which appendE and appendF both write as 0.
    g = a == 0 ? Digits{} : shortestDigits(a, bits);
    int nd = static_cast<int>(g.d.size());
    // The precision is derived from the digits found: those after the first for 'e', those after
    // the point for 'f', and all of them for 'g'. 1234.5 gives 4, 1 and 5.
    prec = lower == 'e' ? std::max(nd - 1, 0) : lower == 'f' ? std::max(nd - g.dp, 0) : nd;
  } else {
    // %.0g means one significant digit, which also keeps the count passed to roundedDigits at 1 or
    // more.
    if (lower == 'g' && prec == 0) prec = 1;
    g = a == 0 ? Digits{} : roundedDigits(a, lower == 'e' ? prec + 1 : prec);
  }
  char e = fmt == 'E' || fmt == 'G' ? 'E' : 'e';
  if (lower == 'e') {
    appendE(out, g, prec, e);
  } else if (lower == 'f') {
    appendF(out, g, prec);
  } else {
    int nd = static_cast<int>(g.d.size());
    int eprec = prec;
    if (eprec > nd && nd >= g.dp) eprec = nd;
    if (shortest) eprec = 6;  // the exponent form starts at 1e+06 and below 1e-04
    int exp = g.dp - 1;
    // In the shortest form 123456 has exponent 5 and stays plain, while 1234567 has exponent 6 and
    // becomes 1.234567e+06.
    if (exp < -4 || exp >= eprec) {
      appendE(out, g, std::min(prec, nd) - 1, e);
    } else {
      // Only digits that exist are written after the point, so %.3g of 1.5 gives 1.5 and not 1.50.
      // The lower bound of 0 covers whole numbers such as 100, where dp exceeds the number of
      // stored digits.
      appendF(out, g, std::max((prec > g.dp ? nd : prec) - g.dp, 0));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Quoting

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kLowerHex[c >> 4]);
  out.push_back(kLowerHex[c & 15]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // The quote and the backslash are printable themselves, so they must be caught before the
  // printable test below copies them unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && utf8::isPrint(r)) : utf8::isPrint(r)) {
    utf8::append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  // Control characters without a short escape take the two-digit form, so escape (0x1B) becomes
  // \x1b.
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  // Surrogates and values beyond the last rune are no valid characters, so the replacement rune is
  // escaped in their place.
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[r >> shift & 15]);
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out(1, quote);
  while (!s.empty()) {
    utf8::Decoded d = utf8::decode(s);
    // Width 1 together with the error rune marks a byte that is not valid UTF-8; it is shown as
    // that byte, such as \xff. A properly encoded replacement character is wider and is treated as
    // an ordinary rune.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      appendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    s.remove_prefix(d.width);
  }
  out.push_back(quote);
  return out;
}

// Text between backquotes has no escapes, so anything that could not stand there literally rules
// the form out: a backquote, a control character other than tab, DEL, an invalid byte or a byte
// order mark. Line feeds count as control characters here.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::decode(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view s) { return quoteWith(s, '"', false); }

// ---------------------------------------------------------------------------------------------
// The printer

namespace {

// The state of one directive. For %v, doPrintf moves `sharp` and `plus` into sharpV and plusV, so
// that numbers inside a composite value do not pick up a prefix or a sign. A `prec` of 0 is a real
// precision only when precPresent is set.
struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Widths and precisions above this are refused as the platform's printf does.
constexpr int kMaxNum = 1'000'000;

// Appends formatted text to `buf`, with f_ holding the flags of the current directive. doPrintf
// parses, printArg and printValue choose by kind, and the fmt methods write the leaves. A method
// that changes f_ for a moment has to restore it, because the elements of a list, map or struct
// are printed one after another with the same flags.
class Printer {
 public:
  std::string buf;

  void doPrintf(std::string_view format, const std::vector<Value>& args);

 private:
  // Padding and leaves.
  void writePadding(int n);
  void pad(std::string_view s);
  void fmtS(std::string_view s);
  void fmtQ(std::string_view s);
  void fmtSbx(std::string_view s, const char* digits);
  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmt0x64(uint64_t v, bool leading0x);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtUnicode(uint64_t u);
  void fmtFloat(double v, int bits, char verb, int prec);

  // Values.
  void printArg(const Value& v, char32_t verb);
  void printValue(const Value& v, char32_t verb, int depth);
  void printInteger(uint64_t v, bool isSigned, char32_t verb, const Value& arg);
  void printFloat(const Value& v, char32_t verb);
  void printString(std::string_view s, char32_t verb, const Value& arg);
  void printBytes(const Value& v, char32_t verb, int depth);
  void badVerb(char32_t verb, const Value* arg);
  void writeVerb(char32_t verb) { utf8::append(buf, verb); }

  Flags f_;
};

// A count of zero or less writes nothing, so callers can pass the difference between width and
// length without testing it.
void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf.append(s);
    return;
  }
  // The width counts runes, not bytes: a two-byte letter takes one column.
  int width = f_.wid - static_cast<int>(utf8::runeCount(s));
  if (!f_.minus) {
    writePadding(width);
    buf.append(s);
  } else {
    buf.append(s);
    bool zero = f_.zero;
    // Zeros on the right would change how a number reads, so padding there is spaces. The flag is
    // put back for the next element.
    f_.zero = false;
    writePadding(width);
    f_.zero = zero;
  }
}

// s cut to the precision, counted in runes.
std::string_view truncated(std::string_view s, const Flags& f) {
  // Steps over whole runes, so a cut never splits a multi-byte character. A precision of 0 gives
  // the empty string.
  if (!f.precPresent) return s;
  size_t pos = 0;
  for (int n = 0; n < f.prec && pos < s.size(); ++n) pos += utf8::decode(s.substr(pos)).width;
  return s.substr(0, pos);
}

void Printer::fmtS(std::string_view s) { pad(truncated(s, f_)); }

void Printer::fmtQ(std::string_view s) {
  // The cut comes before the quoting, so the quotes and escapes do not count towards the
  // precision.
  s = truncated(s, f_);
  if (f_.sharp && canBackquote(s)) {
    pad("`" + std::string(s) + "`");
  } else {
    pad(quoteWith(s, '"', f_.plus));
  }
}

// Hex dump of a string or byte slice, where the precision counts input bytes. The final width is
// worked out first so that left padding can go straight into `buf`. Three bytes take 6 columns, 8
// with '#', 8 with a space flag, and 14 with both, as in "0x61 0x62 0x63".
void Printer::fmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input writes only the padding, with no "0x" even under '#'.
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf.push_back(' ');
      if (f_.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 15]);
  }
  if (f_.widPresent && f_.wid > width && f_.minus) {
    bool zero = f_.zero;
    f_.zero = false;
    writePadding(f_.wid - width);
    f_.zero = zero;
  }
}

// Writes an integer in the given base, with u carrying the bit pattern of a signed value when
// isSigned is set. Digits, prefix and sign are collected in reverse and turned round once at the
// end.
void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Unsigned negation wraps, so the lowest int64 also gets its correct magnitude, 2^63, where
  // negating the signed value would overflow.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of zero prints nothing but the padding
      bool zero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    // Zero padding is turned into a minimum digit count, so the zeros land after the sign: %05d of
    // -42 asks for 4 digits and gives -0042. A base prefix is not deducted, so %#06x of 42 gives
    // 0x00002a.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string num;  // built right to left
  do {
    num.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(num.size()) < prec) num.push_back('0');
  // Prefixes go in backwards because of the reversal below: "b0" comes out as "0b". Octal gets a 0
  // only when the number does not already start with one.
  if (f_.sharp) {
    if (base == 2) {
      num += "b0";
    } else if (base == 8) {
      if (num.back() != '0') num.push_back('0');
    } else if (base == 16) {
      num.push_back(digits[16]);
      num.push_back('0');
    }
  }
  if (verb == 'O') num += "o0";
  if (negative) {
    num.push_back('-');
  } else if (f_.plus) {
    num.push_back('+');
  } else if (f_.space) {
    num.push_back(' ');
  }
  std::reverse(num.begin(), num.end());
  bool zero = f_.zero;
  f_.zero = false;  // zero padding was done above as precision
  pad(num);
  f_.zero = zero;
}

// Borrows the '#' flag to control the prefix, since doPrintf has cleared it for %v by the time
// this is called.
void Printer::fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  fmtInteger(v, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

char32_t asRune(uint64_t c) {
  // A negative integer arrives here as a huge unsigned value and so also ends up as the error
  // rune.
  return c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
}

void Printer::fmtC(uint64_t c) {
  std::string s;
  utf8::append(s, asRune(c));
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = asRune(c);
  if (r >= 0xD800 && r <= 0xDFFF) r = utf8::kRuneError;
  std::string s;
  utf8::append(s, r);
  if (f_.sharp && canBackquote(s)) {
    pad("'" + s + "'");
  } else {
    std::string q(1, '\'');
    appendEscapedRune(q, r, '\'', f_.plus);
    q.push_back('\'');
    pad(q);
  }
}

// Writes at least four upper-case digits, so 0x41 gives U+0041, and with '#' the character
// follows: U+0041 'A'.
void Printer::fmtUnicode(uint64_t u) {
  int prec = f_.precPresent && f_.prec > 4 ? f_.prec : 4;
  std::string hex;
  do {
    hex.push_back(kUpperHex[u & 15]);
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  std::string s = "U+" + hex;
  // The loop above has shifted u down to zero, so the value is read back from its digits; added
  // leading zeros do not alter it.
  uint64_t value = std::strtoull(hex.c_str(), nullptr, 16);
  if (f_.sharp && value <= utf8::kMaxRune && utf8::isPrint(static_cast<char32_t>(value))) {
    s += " '";
    utf8::append(s, static_cast<char32_t>(value));
    s += "'";
  }
  bool zero = f_.zero;
  // Zeros in front of "U+" would garble the notation, so the width is filled with spaces.
  f_.zero = false;
  pad(s);
  f_.zero = zero;
}

void Printer::fmtFloat(double v, int bits, char verb, int prec) {
  // The caller's `prec` is only the default for the verb; a precision in the directive replaces
  // it.
  if (f_.precPresent) prec = f_.prec;
  std::string num = formatFloat(v, verb, prec, bits);
  // From here on num[0] is a sign, which lets the code below take num[1] as the first character of
  // the number. A plus nobody asked for is dropped again at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros.
    bool zero = f_.zero;
    f_.zero = false;
    // NaN loses the sign added above unless a sign or a space was requested; infinities keep
    // theirs.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = zero;
    return;
  }
  if (f_.sharp) {
    // '#' keeps the decimal point and, for %g, the trailing zeros up to the precision.
    int digits = 0;
    // Counts the significant digits still owed. %#g of 1.5 starts at 6, the two digits present
    // leave 4, and the result is 1.50000.
    if (verb == 'v' || verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and the zeros are added in front of it.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      // A lone 0 was not counted in the loop, as leading zeros are not significant, but here it is
      // the first digit: %#g of 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits-- > 0) num.push_back('0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // %+08.2f of 3.14159 has the text "+3.14", 5 characters, so three zeros follow the sign:
    // +0003.14.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf.push_back(num[0]);  // the sign goes before the zeros
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // No sign was asked for, so the plus is skipped and pad does any zero filling: %08.2f of 3.14159
  // gives 00003.14.
  pad(std::string_view(num).substr(1));
}

// Reports a verb that does not fit the argument inside the output instead of failing: the verb,
// then the type name and the value. A null or Nil argument gives, for example, %!d(<nil>).
void Printer::badVerb(char32_t verb, const Value* arg) {
  buf += "%!";
  writeVerb(verb);
  buf.push_back('(');
  if (arg && arg->kind != Value::Kind::Nil) {
    buf += arg->typeName;
    buf.push_back('=');
    // printValue accepts 'v' for each kind it handles, so this does not lead back here. The flags
    // still apply, so a width pads the value within the parentheses.
    printArg(*arg, 'v');
  } else {
    buf += "<nil>";
  }
  buf.push_back(')');
}

void Printer::printInteger(uint64_t v, bool isSigned, char32_t verb, const Value& arg) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned numbers appear in hex and signed ones in decimal: 255 is 0xff or 255.
      if (f_.sharpV && !isSigned) {
        fmt0x64(v, true);
      } else {
        fmtInteger(v, 10, isSigned, verb, kLowerHex);
      }
      return;
    case 'd':
      fmtInteger(v, 10, isSigned, verb, kLowerHex);
      return;
    case 'b':
      fmtInteger(v, 2, isSigned, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      fmtInteger(v, 8, isSigned, verb, kLowerHex);
      return;
    case 'x':
      fmtInteger(v, 16, isSigned, verb, kLowerHex);
      return;
    case 'X':
      fmtInteger(v, 16, isSigned, verb, kUpperHex);
      return;
    case 'c':
      fmtC(v);
      return;
    case 'q':
      fmtQc(v);
      return;
    case 'U':
      fmtUnicode(v);
      return;
    default:
      badVerb(verb, &arg);
  }
}

void Printer::printFloat(const Value& v, char32_t verb) {
  // The type name alone tells a 32-bit value apart, as both sizes are stored in the same double
  // member.
  int bits = v.typeName == "float32" ? 32 : 64;
  switch (verb) {
    case 'v':
      fmtFloat(v.f, bits, 'g', -1);
      return;
    case 'g':
    case 'G':
      fmtFloat(v.f, bits, static_cast<char>(verb), -1);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      // These verbs default to six decimals where 'v' and 'g' use the shortest form: 1234567 is
      // 1234567.000000 with %f but 1.234567e+06 with %v.
      fmtFloat(v.f, bits, static_cast<char>(verb), 6);
      return;
    default:
      badVerb(verb, &v);
  }
}

void Printer::printString(std::string_view s, char32_t verb, const Value& arg) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      return;
    case 's':
      fmtS(s);
      return;
    case 'x':
      fmtSbx(s, kLowerHex);
      return;
    case 'X':
      fmtSbx(s, kUpperHex);
      return;
    case 'q':
      fmtQ(s);
      return;
    default:
      badVerb(verb, &arg);
  }
}

// Treats the bytes as text for s, x, X and q and as a list of numbers otherwise. The bytes 1 and
// 255 give [1 255] with %v and []byte{0x1, 0xff} with %#v.
void Printer::printBytes(const Value& v, char32_t verb, int depth) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharpV) {
        buf += "[]byte{";
        for (size_t i = 0; i < v.s.size(); ++i) {
          if (i) buf += ", ";
          fmt0x64(static_cast<unsigned char>(v.s[i]), true);
        }
        buf.push_back('}');
      } else {
        buf.push_back('[');
        for (size_t i = 0; i < v.s.size(); ++i) {
          if (i) buf.push_back(' ');
          fmtInteger(static_cast<unsigned char>(v.s[i]), 10, false, verb, kLowerHex);
        }
        buf.push_back(']');
      }
      return;
    case 's':
      fmtS(v.s);
      return;
    case 'x':
      fmtSbx(v.s, kLowerHex);
      return;
    case 'X':
      fmtSbx(v.s, kUpperHex);
      return;
    case 'q':
      fmtQ(v.s);
      return;
    default: {
      // Other verbs apply to each byte as a number.
      buf.push_back('[');
      for (size_t i = 0; i < v.s.size(); ++i) {
        if (i) buf.push_back(' ');
        Value b(static_cast<uint8_t>(v.s[i]));
        // Sets the name that badVerb shows when the verb does not suit a number either.
        b.typeName = "uint8";
        printValue(b, verb, depth + 1);
      }
      buf.push_back(']');
    }
  }
}

// Orders map keys as the platform's printer does: numbers by value, texts by bytes, false before
// true, and keys of different kinds by kind.
bool keyLess(const Value& a, const Value& b) {
  // Kinds are ranked by their order in the enum, so reordering the enumerators changes how mixed
  // maps print.
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case Value::Kind::Bool:
      return !a.b && b.b;
    case Value::Kind::Int:
      return a.i < b.i;
    case Value::Kind::Uint:
      return a.u < b.u;
    case Value::Kind::Float:
      // NaN sorts before every number and equal to another NaN. With a plain `<` it would seem
      // equal to all numbers, which breaks the ordering that the sort requires.
      return (std::isnan(a.f) && !std::isnan(b.f)) || a.f < b.f;
    default:
      return a.s < b.s;
  }
}

// Handles what does not depend on the kind, Nil and %T, before handing over to printValue at depth
// 0.
void Printer::printArg(const Value& v, char32_t verb) {
  if (v.kind == Value::Kind::Nil) {
    if (verb == 'v' || verb == 'T') {
      pad("<nil>");
    } else {
      badVerb(verb, nullptr);
    }
    return;
  }
  if (verb == 'T') {
    fmtS(v.typeName);
    return;
  }
  printValue(v, verb, 0);
}

// Prints by kind and calls itself for nested values with the same verb and flags. Width and
// precision therefore act on each leaf and not on the whole: %03d of a list of 1 and 2 gives [001
// 002]. `depth` is 0 only for the argument itself.
void Printer::printValue(const Value& v, char32_t verb, int depth) {
  const char* sep = f_.sharpV ? ", " : " ";
  switch (v.kind) {
    case Value::Kind::Nil:
      // A Nil argument goes back to printArg, which finishes it there without returning to this
      // method; a nested one is written as plain text without padding.
      if (depth == 0) {
        printArg(v, verb);
      } else if (f_.sharpV) {
        buf += "interface {}(nil)";
      } else {
        buf += "<nil>";
      }
      return;
    case Value::Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(v.b ? "true" : "false");
      } else {
        badVerb(verb, &v);
      }
      return;
    case Value::Kind::Int:
      printInteger(static_cast<uint64_t>(v.i), true, verb, v);
      return;
    case Value::Kind::Uint:
      printInteger(v.u, false, verb, v);
      return;
    case Value::Kind::Float:
      printFloat(v, verb);
      return;
    case Value::Kind::String:
      printString(v.s, verb, v);
      return;
    case Value::Kind::Bytes:
      printBytes(v, verb, depth);
      return;
    case Value::Kind::Error:
      // An error prints its message; %#v and other verbs show the record behind it.
      if (!f_.sharpV && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        printString(v.s, verb, v);
      } else {
        buf += f_.sharpV ? "&errors.errorString{s:" : "&{";
        // The message is printed as a string of its own, so %#v of the error "boom" gives
        // &errors.errorString{s:"boom"}, and an unsuitable verb is reported inside the braces.
        Value text(v.s);
        printValue(text, verb, depth + 1);
        buf.push_back('}');
      }
      return;
    case Value::Kind::Stringer:
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        bool sharpV = f_.sharpV;
        f_.sharpV = false;  // a type with its own text form shows that text in every %v form
        printString(v.s, verb, v);
        f_.sharpV = sharpV;
      } else {
        badVerb(verb, &v);
      }
      return;
    case Value::Kind::List:
      if (f_.sharpV) {
        buf += v.typeName;
        buf.push_back('{');
      } else {
        buf.push_back('[');
      }
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) buf += sep;
        printValue(v.items[i], verb, depth + 1);
      }
      buf.push_back(f_.sharpV ? '}' : ']');
      return;
    case Value::Kind::Map: {
      if (f_.sharpV) {
        buf += v.typeName;
        buf.push_back('{');
      } else {
        buf += "map[";
      }
      std::vector<size_t> order;
      // Sorts the positions of the keys, as the value is const and each key must stay with its
      // partner at the next position. The bound i + 1 skips a last key without a value.
      for (size_t i = 0; i + 1 < v.items.size(); i += 2) order.push_back(i);
      // Keys that compare equal keep the order in which they were stored.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return keyLess(v.items[a], v.items[b]); });
      for (size_t n = 0; n < order.size(); ++n) {
        if (n) buf += sep;
        printValue(v.items[order[n]], verb, depth + 1);
        buf.push_back(':');
        printValue(v.items[order[n] + 1], verb, depth + 1);
      }
      buf.push_back(f_.sharpV ? '}' : ']');
      return;
    }
    case Value::Kind::Struct:
      if (f_.sharpV) buf += v.typeName;
      buf.push_back('{');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) buf += sep;
        // Names appear only with %+v and %#v, and a field with an empty name shows just its value:
        // {x 3} becomes {Name:x Age:3}.
        if ((f_.plusV || f_.sharpV) && !v.fieldNames[i].empty()) {
          buf += v.fieldNames[i];
          buf.push_back(':');
        }
        printValue(v.items[i], verb, depth + 1);
      }
      buf.push_back('}');
      return;
    case Value::Kind::Pointer:
      // A missing target and a target of kind Nil are printed alike, which also keeps the
      // dereference below valid.
      if (!v.target || v.target->kind == Value::Kind::Nil) {
        if (f_.sharpV) {
          buf += "(" + v.typeName + ")(nil)";
        } else if (verb == 'v') {
          pad("<nil>");
        } else {
          badVerb(verb, nullptr);
        }
        return;
      }
      buf.push_back('&');
      printValue(*v.target, verb, depth + 1);
      return;
  }
}

// A decimal number at format[i...]; false when there is none. An absurdly long number consumes
// the rest of the format, which then reports a missing verb.
bool parseNum(std::string_view format, size_t& i, int& num) {
  size_t start = i;
  num = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // The test runs before the next digit is added, so num cannot pass 10,000,009 and int does not
    // overflow.
    if (num > kMaxNum) {
      num = 0;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
  }
  return i > start;
}

// An integer argument for a '*' width or precision.
bool intFromArg(const std::vector<Value>& args, size_t& argNum, int& num) {
  num = 0;
  if (argNum >= args.size()) return false;
  // The argument is consumed even when it turns out not to be a usable integer, so the verb then
  // takes the one after it.
  const Value& a = args[argNum++];
  bool isInt = false;
  if (a.kind == Value::Kind::Int) {
    isInt = a.i >= -kMaxNum && a.i <= kMaxNum;
    if (isInt) num = static_cast<int>(a.i);
  } else if (a.kind == Value::Kind::Uint) {
    isInt = a.u <= static_cast<uint64_t>(kMaxNum);
    if (isInt) num = static_cast<int>(a.u);
  }
  return isInt;
}

// Walks the format once, copying plain text and handling one directive per round: flags, index,
// width, precision, index, verb. Mistakes are written into the output as %!... marks, and parsing
// goes on where it can.
void Printer::doPrintf(std::string_view format, const std::vector<Value>& args) {
  size_t end = format.size();
  size_t argNum = 0;
  // `afterIndex` is true while an index has been read and nothing has used it yet. `reordered`
  // stays set for the rest of the call, whereas goodArgNum is reset for each directive.
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  // An explicit argument index "[n]" at format[i]: moves argNum and i; true when one was parsed
  // (even if out of range).
  auto argNumber = [&](size_t& i) {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    // The shortest index, "[1]", needs three characters. Without a closing bracket only the '[' is
    // skipped, and an empty "[]" is skipped whole; both mark the directive as bad.
    size_t close = end - i < 3 ? std::string_view::npos : format.find(']', i + 1);
    if (close == std::string_view::npos || close - i < 2) {
      goodArgNum = false;
      i += close == std::string_view::npos ? 1 : close - i + 1;
      return false;
    }
    size_t j = i + 1;
    int index = 0;
    // The number must fill the brackets completely, so "[2x]" is refused because j stops before
    // `close`.
    bool ok = parseNum(format.substr(0, close), j, index) && j == close;
    i = close + 1;
    if (ok && index >= 1 && static_cast<size_t>(index) <= args.size()) {
      // Indexes in the format count from 1, argNum from 0.
      argNum = static_cast<size_t>(index - 1);
      return true;
    }
    goodArgNum = false;
    return ok;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags();
    for (bool flags = true; flags && i < end;) {
      switch (format[i]) {
        case '#':
          f_.sharp = true;
          break;
        case '0':
          // A '-' seen earlier wins over a later '0'; the '-' case below covers the other order.
          f_.zero = !f_.minus;  // zero padding only to the left
          break;
        case '+':
          f_.plus = true;
          break;
        case '-':
          f_.minus = true;
          f_.zero = false;
          break;
        case ' ':
          f_.space = true;
          break;
        default:
          flags = false;
          // Goes back to the loop condition without advancing, so the first character that is no
          // flag is left for the steps below.
          continue;
      }
      ++i;
    }

    afterIndex = argNumber(i);

    if (i < end && format[i] == '*') {
      ++i;
      f_.widPresent = intFromArg(args, argNum, f_.wid);
      if (!f_.widPresent) buf += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment: %*d with -5 and 42 gives 42
      // followed by three spaces.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.widPresent = parseNum(format, i, f_.wid);
      // An index must stand directly before a '*' or the verb, so "%[1]5d" is reported as
      // BADINDEX.
      if (afterIndex && f_.widPresent) goodArgNum = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;
      afterIndex = argNumber(i);
      if (i < end && format[i] == '*') {
        ++i;
        f_.precPresent = intFromArg(args, argNum, f_.prec);
        // Unlike a width, a negative precision has no meaning; it is dropped and reported as
        // BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f_.precPresent = parseNum(format, i, f_.prec);
        // A point without digits means precision 0, so "%.f" of 2.7 gives 3.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    // Looks for an index before the verb, as in "%5[2]d", unless one was just read and is still
    // waiting to be used.
    if (!afterIndex) afterIndex = argNumber(i);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    utf8::Decoded d = utf8::decode(format.substr(i));
    char32_t verb = d.rune;
    i += d.width;

    if (verb == '%') {
      // Tested first, so "%%" prints a percent sign even when the arguments have run out.
      buf.push_back('%');  // takes no argument and ignores width and precision
    } else if (!goodArgNum) {
      // Neither this branch nor the next moves argNum, so a bad directive uses up no argument.
      buf += "%!";
      writeVerb(verb);
      buf += "(BADINDEX)";
    } else if (argNum >= args.size()) {
      buf += "%!";
      writeVerb(verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        // Only 'v' reads '#' and '+' as a choice of form; for other verbs they stay prefix and
        // sign.
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(args[argNum], verb);
      ++argNum;
    }
  }

  // Left-over arguments are reported only when no explicit index was used, as a format that picks
  // its arguments may skip some on purpose.
  if (!reordered && argNum < args.size()) {
    // Clears the last directive's flags so that its width or precision does not shape this list.
    f_ = Flags();
    buf += "%!(EXTRA ";
    for (size_t n = argNum; n < args.size(); ++n) {
      if (n > argNum) buf += ", ";
      if (args[n].kind == Value::Kind::Nil) {
        buf += "<nil>";
      } else {
        buf += args[n].typeName;
        buf.push_back('=');
        printArg(args[n], 'v');
      }
    }
    buf.push_back(')');
  }
}

}  // namespace

// Each call has its own Printer, so no flags or text carry over between calls.
std::string formatValues(std::string_view format, const std::vector<Value>& args) {
  Printer p;
  p.doPrintf(format, args);
  // A member of a local object is not moved on return by itself, so the move is spelled out to
  // avoid copying the text.
  return std::move(p.buf);
}

// Matches %v of a double without flags: 1000000 gives 1e+06 and 0.1 gives 0.1.
std::string formatG(double d) { return formatFloat(d, 'g', -1, 64); }

// ---------------------------------------------------------------------------------------------
// Times

std::string timeString(std::chrono::system_clock::time_point t) {
  return formatLocalTime(t, "2006-01-02 15:04:05.999999999 -0700 MST");
}

}  // namespace wdl::printf_format
