// A command-line parser with the rules operators know from Go programs: "-name" or "--name",
// "-name=value" or "-name value", a boolean by its name alone (or "-name=true"/"-name=false");
// reading stops at the first argument that is not an option and after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace wdl::core {

class FlagSet {
 public:
  enum class Status { kOk, kHelp, kError };
  struct Outcome {
    Status status = Status::kOk;
    std::string message;            // kError: what is wrong, one line without line feed
    std::vector<std::string> rest;  // kOk: the arguments after the options
  };

  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  // REQUIRES: each name defined once; the targets outlive the FlagSet. The default is stored at
  // once.
  void boolVar(bool* target, const std::string& name, bool defaultValue, std::string usage);
  void stringVar(std::string* target, const std::string& name, std::string defaultValue,
                 std::string usage);

  // Parses the arguments that follow the program name into the targets. "-h" and "-help" ask for
  // the usage text unless defined as options.
  Outcome parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name, each with its usage text and
  // its default when that is not the zero value.
  std::string usage() const;

 private:
  struct Flag {
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::string usage;
    std::string defaultText;  // as written in the usage entry
    bool defaultIsZero = true;
  };

  const std::string programName_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
};

}  // namespace wdl::core
