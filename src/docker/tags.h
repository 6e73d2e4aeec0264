// The "px_docker" instance tags: their exact forms, built from the engine's answers.
#pragma once

#include <string>
#include <vector>

#include "docker/engine_types.h"

namespace wdl::docker {

inline constexpr const char* kTagNamespacePrefix = "px_docker:";

// The part of an id after its first ":" ("sha256:abc" gives "abc"), or the whole id.
std::string idHash(const std::string& id);

// px_docker:host=["<engine id>",<MiB>,<processors>]
std::string instanceTag(const EngineInfo& info);
// px_docker:c-<hash>=
std::string containerPrefix(const std::string& containerId);
// <prefix>["<name>","<image hash>",<memory limit MiB>,<cpu quota ms>]; the limit is the memory
// reservation when that is above 0 and below the hard limit.
std::string containerTag(const ContainerDetails& c);
// px_docker:i-<hash>=
std::string imagePrefix(const std::string& imageId);
// <prefix> and the JSON list of the names; [] when there are none or the first is <none>:<none>.
std::string imageTag(const std::string& imageId, const std::vector<std::string>& names);

}  // namespace wdl::docker
