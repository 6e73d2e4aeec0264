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
#include "pxclient/serialized_object.h"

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

using pxclient::serializedClass;
using pxclient::serializedField;
using pxclient::serializedSkipped;

constexpr auto serializedClassOf(std::type_identity<ScrivletAttachment>) {
  using T = ScrivletAttachment;
  return serializedClass<T>("ScrivletAttachment", serializedField("Url", &T::Url),
                            serializedField("FileName", &T::FileName),
                            serializedField("Etag", &T::Etag), serializedField("Token", &T::Token),
                            serializedField("Digest", &T::Digest));
}

constexpr auto serializedClassOf(std::type_identity<Cookbook>) {
  using T = Cookbook;
  return serializedClass<T>("Cookbook", serializedField("AuthToken", &T::AuthToken),
                            serializedField("SHA", &T::SHA), serializedField("Name", &T::Name));
}

constexpr auto serializedClassOf(std::type_identity<CookbookPosition>) {
  using T = CookbookPosition;
  return serializedClass<T>("CookbookPosition", serializedField("Position", &T::Position),
                            serializedField("Cookbook", &T::Cookbook));
}

constexpr auto serializedClassOf(std::type_identity<CookbookSequence>) {
  using T = CookbookSequence;
  return serializedClass<T>("CookbookSequence", serializedField("Paths", &T::Paths),
                            serializedField("Positions", &T::Positions),
                            serializedField("Hash", &T::Hash));
}

constexpr auto serializedClassOf(std::type_identity<RunlistPolicy>) {
  using T = RunlistPolicy;
  return serializedClass<T>("RunlistPolicy", serializedField("Name", &T::Name),
                            serializedField("Thread", &T::Thread),
                            serializedField("AuditPeriod", &T::AuditPeriod));
}

constexpr auto serializedClassOf(std::type_identity<ScrivletInstantiation>) {
  using T = ScrivletInstantiation;
  return serializedClass<T>(
      "ScrivletInstantiation", serializedField("Name", &T::Name), serializedField("Text", &T::Text),
      serializedField("Parameters", &T::Parameters),
      serializedField("Attachments", &T::Attachments), serializedField("Packages", &T::Packages),
      serializedField("Id", &T::Id), serializedField("Ready", &T::Ready),
      serializedSkipped("creds"), serializedField("InputFlags", &T::InputFlags),
      serializedField("DisplayVersion", &T::DisplayVersion));
}

constexpr auto serializedClassOf(std::type_identity<RecipeInstantiation>) {
  using T = RecipeInstantiation;
  return serializedClass<T>("RecipeInstantiation", serializedField("Name", &T::Name),
                            serializedField("Attributes", &T::Attributes),
                            serializedField("Id", &T::Id), serializedField("Ready", &T::Ready),
                            serializedSkipped("externalInputs"),
                            serializedField("InputFlags", &T::InputFlags));
}

constexpr auto serializedClassOf(std::type_identity<ExecutableInstantiation>) {
  return pxclient::serializedUnion<ExecutableInstantiation>("ExecutableInstantiation", 2,
                                                            &ParseExecutableInstantiationObject);
}

constexpr auto serializedClassOf(std::type_identity<ExecutableBundle>) {
  using T = ExecutableBundle;
  return serializedClass<T>(
      "ExecutableBundle", serializedField("Executables", &T::Executables),
      serializedSkipped("cookbookRepos"), serializedField("AuditId", &T::AuditId),
      serializedSkipped("full_converge"), serializedField("Cookbooks", &T::Cookbooks),
      serializedField("DeponaServers", &T::DeponaServers), serializedSkipped("dev_cookbooks"),
      serializedField("RunlistPolicy", &T::RunlistPolicy), serializedSkipped("server_secret"));
}

}  // namespace wdl::exec
