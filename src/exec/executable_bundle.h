// Runlists ("executable bundles") as the platform sends them, decoded from its serialized-object
// form. The field tables give the wire positions; positions named but not stored are read past.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pxclient/rn_object.h"

namespace wdl::exec {

// Input name -> flag words. "unready": the input has no value yet; "sensitive": its value must not
// be shown.
using InputFlagMap = std::map<std::string, std::vector<std::string>>;

// True when the input's flag list contains "sensitive".
bool sensitiveInput(const InputFlagMap& flags, const std::string& name);

struct ScrivletAttachment {
  std::string Url;       // where to download it
  std::string FileName;  // name in the script's working directory
  std::string Etag;      // version tag of the file; names its cached copy
  std::string Token;     // not used by the agent
  std::string Digest;    // not used by the agent
};

struct Cookbook {
  std::string AuthToken;  // archive id on the download service, "?", and the authorising query
  std::string SHA;        // not used by the agent
  std::string Name;       // the cookbook's name as recipes refer to it
};

struct CookbookPosition {
  std::string Position;  // not used by the agent
  std::optional<exec::Cookbook> Cookbook;
};

struct CookbookSequence {
  std::vector<std::string> Paths;  // not used by the agent
  std::vector<CookbookPosition> Positions;
  std::string Hash;  // not used by the agent
};

struct RunlistPolicy {
  std::string Name;         // the runlist's name
  std::string Thread;       // the thread (queue) it runs on
  int64_t AuditPeriod = 0;  // carried, not used by the agent
};

struct ScrivletInstantiation {
  std::string Name;
  std::string Text;                               // the script's source
  std::map<std::string, std::string> Parameters;  // input name -> value
  std::vector<ScrivletAttachment> Attachments;
  std::string Packages;  // operating-system packages, separated by white space
  int64_t Id = 0;
  bool Ready = false;  // all inputs have values
  InputFlagMap InputFlags;
  std::string DisplayVersion;  // shown after the name
};

struct RecipeInstantiation {
  std::string Name;                        // "cookbook::recipe"
  std::map<std::string, Json> Attributes;  // the recipe's inputs
  int64_t Id = 0;
  bool Ready = false;
  InputFlagMap InputFlags;
};

// Exactly one member is set once decoded.
struct ExecutableInstantiation {
  std::optional<ScrivletInstantiation> Scrivlet;
  std::optional<RecipeInstantiation> Recipe;

  // The Scrivlet's name when it is set, else the recipe's.
  const std::string& Name() const;
  bool Ready() const;
  const InputFlagMap& InputFlags() const;
  // Inputs flagged "unready", in no particular order.
  std::vector<std::string> MissingInputsNames() const;
};

struct ExecutableBundle {
  std::vector<ExecutableInstantiation> Executables;  // in the order of execution
  uint64_t AuditId = 0;  // audit entry for the output; 0 = create a new one
  std::vector<CookbookSequence> Cookbooks;
  std::vector<std::string> DeponaServers;  // download hosts, tried in order
  std::optional<exec::RunlistPolicy> RunlistPolicy;

  // True when any executable is not Ready().
  bool hasMissingInputs() const;
};

// The union step: decodes `json` as the member named by its class.
Error ParseExecutableInstantiationObject(const Json& classValue, const Json& json,
                                         ExecutableInstantiation& target);

// Decodes a bundle and logs its audit id and download servers. Decoding errors come back as they
// are.
Result<ExecutableBundle> parseExecutableBundle(const Json& json);

// ---- Wire positions ----

using pxclient::rnClass;
using pxclient::rnField;
using pxclient::rnSkipped;

constexpr auto rnClassOf(std::type_identity<ScrivletAttachment>) {
  using T = ScrivletAttachment;
  return rnClass<T>("ScrivletAttachment", rnField("Url", &T::Url),
                    rnField("FileName", &T::FileName), rnField("Etag", &T::Etag),
                    rnField("Token", &T::Token), rnField("Digest", &T::Digest));
}

constexpr auto rnClassOf(std::type_identity<Cookbook>) {
  using T = Cookbook;
  return rnClass<T>("Cookbook", rnField("AuthToken", &T::AuthToken), rnField("SHA", &T::SHA),
                    rnField("Name", &T::Name));
}

constexpr auto rnClassOf(std::type_identity<CookbookPosition>) {
  using T = CookbookPosition;
  return rnClass<T>("CookbookPosition", rnField("Position", &T::Position),
                    rnField("Cookbook", &T::Cookbook));
}

constexpr auto rnClassOf(std::type_identity<CookbookSequence>) {
  using T = CookbookSequence;
  return rnClass<T>("CookbookSequence", rnField("Paths", &T::Paths),
                    rnField("Positions", &T::Positions), rnField("Hash", &T::Hash));
}

constexpr auto rnClassOf(std::type_identity<RunlistPolicy>) {
  using T = RunlistPolicy;
  return rnClass<T>("RunlistPolicy", rnField("Name", &T::Name), rnField("Thread", &T::Thread),
                    rnField("AuditPeriod", &T::AuditPeriod));
}

constexpr auto rnClassOf(std::type_identity<ScrivletInstantiation>) {
  using T = ScrivletInstantiation;
  return rnClass<T>("ScrivletInstantiation", rnField("Name", &T::Name), rnField("Text", &T::Text),
                    rnField("Parameters", &T::Parameters), rnField("Attachments", &T::Attachments),
                    rnField("Packages", &T::Packages), rnField("Id", &T::Id),
                    rnField("Ready", &T::Ready), rnSkipped("creds"),
                    rnField("InputFlags", &T::InputFlags),
                    rnField("DisplayVersion", &T::DisplayVersion));
}

constexpr auto rnClassOf(std::type_identity<RecipeInstantiation>) {
  using T = RecipeInstantiation;
  return rnClass<T>("RecipeInstantiation", rnField("Name", &T::Name),
                    rnField("Attributes", &T::Attributes), rnField("Id", &T::Id),
                    rnField("Ready", &T::Ready), rnSkipped("externalInputs"),
                    rnField("InputFlags", &T::InputFlags));
}

constexpr auto rnClassOf(std::type_identity<ExecutableInstantiation>) {
  return pxclient::rnUnion<ExecutableInstantiation>("ExecutableInstantiation", 2,
                                                    &ParseExecutableInstantiationObject);
}

constexpr auto rnClassOf(std::type_identity<ExecutableBundle>) {
  using T = ExecutableBundle;
  return rnClass<T>("ExecutableBundle", rnField("Executables", &T::Executables),
                    rnSkipped("cookbookRepos"), rnField("AuditId", &T::AuditId),
                    rnSkipped("full_converge"), rnField("Cookbooks", &T::Cookbooks),
                    rnField("DeponaServers", &T::DeponaServers), rnSkipped("dev_cookbooks"),
                    rnField("RunlistPolicy", &T::RunlistPolicy), rnSkipped("server_secret"));
}

}  // namespace wdl::exec
