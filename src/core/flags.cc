#include "core/flags.h"

#include "base/printf_format.h"

namespace wdl::core {
namespace {

// The spellings of a boolean value that operators may write.
bool parseBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma expression stores the value and returns true. Text found in neither table leaves
    // *value alone, so a rejected option keeps what its target held.
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::boolVar(bool* target, const std::string& name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  Flag& flag = flags_[name];
  flag.boolTarget = target;
  flag.usage = std::move(usage);
  flag.defaultText = defaultValue ? "true" : "false";
  flag.defaultIsZero = !defaultValue;
}

void FlagSet::stringVar(std::string* target, const std::string& name, std::string defaultValue,
                        std::string usage) {
  Flag& flag = flags_[name];
  flag.stringTarget = target;
  flag.usage = std::move(usage);
  flag.defaultText = printf_format::sprintf("%q", defaultValue);
  flag.defaultIsZero = defaultValue.empty();
  *target = std::move(defaultValue);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [](std::string message) { return Outcome{Status::kError, std::move(message), {}}; };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome{Status::kHelp, "", {}};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.boolTarget != nullptr) {
      if (!hasValue) {
        *flag.boolTarget = true;
      } else if (!parseBool(value, flag.boolTarget)) {
        return fail(
            printf_format::sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];  // taken as the value even when it starts with a dash
    }
    *flag.stringTarget = value;
  }
  return Outcome{Status::kOk, "", std::vector<std::string>(args.begin() + i, args.end())};
}

std::string FlagSet::usage() const {
  std::string text = printf_format::sprintf("Usage of %s:\n", programName_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.stringTarget != nullptr) entry += " string";
    // A one-letter boolean keeps its text on the same line; all others get a line of their own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag.usage;
    if (!flag.defaultIsZero) entry += " (default " + flag.defaultText + ")";
    text += entry + "\n";
  }
  return text;
}

}  // namespace wdl::core
