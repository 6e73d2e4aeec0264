#include "exec/executable_bundle.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/printf_format.h"

namespace wdl::exec {
namespace {

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Go's %+v of a list of strings: [a b c]. Built here rather than through a formatter value per
// element, since the list comes from outside and may be long.
std::string bracketList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  text += ']';
  return text;
}

}  // namespace

// An input without an entry in the map counts as not sensitive.
bool sensitiveInput(const InputFlagMap& flags, const std::string& name) {
  auto it = flags.find(name);
  return it != flags.end() && hasFlag(it->second, "sensitive");
}

const std::string& ExecutableInstantiation::Name() const {
  // The result is a reference, so the fallback needs an object that outlives the call; a static
  // one does.
  static const std::string empty;
  if (Scrivlet) return Scrivlet->Name;
  if (Recipe) return Recipe->Name;
  return empty;
}

bool ExecutableInstantiation::Ready() const {
  if (Scrivlet) return Scrivlet->Ready;
  if (Recipe) return Recipe->Ready;
  // With neither member set the answer is false, so hasMissingInputs() reports such a bundle as
  // incomplete.
  return false;
}

const InputFlagMap& ExecutableInstantiation::InputFlags() const {
  static const InputFlagMap empty;
  if (Scrivlet) return Scrivlet->InputFlags;
  if (Recipe) return Recipe->InputFlags;
  return empty;
}

// Reads the flag lists, not the Ready field, so an executable that is not ready can still yield an
// empty list. The names come out in the map's ascending order.
std::vector<std::string> ExecutableInstantiation::MissingInputsNames() const {
  std::vector<std::string> names;
  for (const auto& [name, flags] : InputFlags()) {
    if (hasFlag(flags, "unready")) names.push_back(name);
  }
  return names;
}

// False for a bundle without executables, as any_of finds nothing in an empty range.
bool ExecutableBundle::hasMissingInputs() const {
  return std::any_of(Executables.begin(), Executables.end(),
                     [](const ExecutableInstantiation& e) { return !e.Ready(); });
}

Error ParseExecutableInstantiationObject(const Json& classValue, const Json& json,
                                         ExecutableInstantiation& target) {
  if (classValue == "Pallix::ScrivletInstantiation") {
    ScrivletInstantiation scrivlet;
    if (Error err = pxclient::ParseObject(json, scrivlet)) return err;
    target.Scrivlet = std::move(scrivlet);
    return Error();
  }
  if (classValue == "Pallix::RecipeInstantiation") {
    RecipeInstantiation recipe;
    if (Error err = pxclient::ParseObject(json, recipe)) return err;
    target.Recipe = std::move(recipe);
    return Error();
  }
  return Error::New(
      printf_format::sprintf("expected ScrivletInstantiation or RecipeInstantiation not %s",
                             pxclient::serializedValueText(classValue)));
}

Result<ExecutableBundle> parseExecutableBundle(const Json& json) {
  ExecutableBundle bundle;
  if (Error err = pxclient::ParseObject(json, bundle)) return err;
  logf("Audit id for bundle is %d", bundle.AuditId);
  logf("Depona servers are %+v", printf_format::Value::Stringer(bracketList(bundle.DeponaServers)));
  return bundle;
}

}  // namespace wdl::exec
