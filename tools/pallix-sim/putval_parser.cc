/*
 * Splits a PUTVAL line at spaces, then its identifier at slashes and each value list at colons,
 * and fills a PutvalLine from the pieces. The pieces are views into the caller's line; what goes
 * into the result is copied, so the result may outlive the line. The first check that fails sets
 * error and returns nullopt, and what was filled so far is lost. On success error is left
 * untouched.
 */
#include "putval_parser.h"

#include <cmath>
#include <cstdlib>

namespace wdl::sim {

namespace {

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs one step past the last character so that the final piece is pushed too. Empty
  // pieces are kept: "a::b" at ':' gives "a", "" and "b", and an empty string gives one empty
  // piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool number(std::string_view s, double& v) {
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  // The end check refuses trailing text as in "1.5x"; isfinite refuses "nan", "inf" and overflow
  // such as "1e999".
  return end == text.c_str() + text.size() && std::isfinite(v);
}

// "name" or "name-instance": the first dash splits.
void splitInstance(std::string_view part, std::string& name, std::string& instance) {
  size_t dash = part.find('-');
  name = std::string(part.substr(0, dash));
  instance = dash == std::string_view::npos ? "" : std::string(part.substr(dash + 1));
}

}  // namespace

std::optional<PutvalLine> parsePutval(std::string_view line, std::string& error) {
  std::vector<std::string_view> words;
  for (std::string_view w : splitOn(line, ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.size() < 3 || words[0] != "PUTVAL") {
    error = "not PUTVAL <identifier> [options] <values>";
    return std::nullopt;
  }
  PutvalLine out;
  // collectd allows the identifier in double quotes.
  std::string_view id = words[1];
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  words[1] = id;
  out.identifier = std::string(id);
  std::vector<std::string_view> parts = splitOn(words[1], '/');
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    error = "identifier is not host/plugin/type";
    return std::nullopt;
  }
  out.host = std::string(parts[0]);
  splitInstance(parts[1], out.plugin, out.pluginInstance);
  splitInstance(parts[2], out.type, out.typeInstance);
  if (out.plugin.empty() || out.type.empty()) {
    error = "empty plugin or type";
    return std::nullopt;
  }
  for (size_t i = 2; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (size_t eq = w.find('='); eq != std::string_view::npos) {
      if (w.substr(0, eq) != "interval") {
        error = "unknown option " + std::string(w);
        return std::nullopt;
      }
      double v;
      if (!number(w.substr(eq + 1), v) || v <= 0) {
        error = "bad interval " + std::string(w);
        return std::nullopt;
      }
      out.interval = v;
      continue;
    }
    std::vector<std::string_view> fields = splitOn(w, ':');
    if (fields.size() < 2) {
      error = "value list without values: " + std::string(w);
      return std::nullopt;
    }
    double t = 0;
    if (fields[0] != "N" && !number(fields[0], t)) {
      error = "bad time " + std::string(fields[0]);
      return std::nullopt;
    }
    std::vector<double> values;
    for (size_t k = 1; k < fields.size(); ++k) {
      // For "U" the number is not parsed, so NAN stays as the value.
      double v = NAN;
      if (fields[k] != "U" && !number(fields[k], v)) {
        error = "bad value " + std::string(fields[k]);
        return std::nullopt;
      }
      values.push_back(v);
    }
    out.valueLists.emplace_back(w);
    // A later list on the same line replaces time and values, while valueLists keeps each one.
    out.time = t;
    out.values = std::move(values);
  }
  if (out.valueLists.empty()) {
    error = "no value list";
    return std::nullopt;
  }
  return out;
}

}  // namespace wdl::sim
