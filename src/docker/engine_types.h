// The parts of the Docker Engine API's answers the agent uses, and their decoding from JSON.
// Decoders take the engine's text as untrusted input: a missing field reads as empty or 0, a
// field of the wrong type is an error naming it, and nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wdl::docker {

// GET /info
struct EngineInfo {
  std::string ID;
  int64_t NCPU = 0;
  int64_t MemTotal = 0;  // bytes
};

// One entry of GET /containers/json
struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;
};

// GET /containers/{id}/json
struct ContainerDetails {
  std::string Id;
  std::string Name;   // with its leading "/"
  std::string Image;  // the image id
  int64_t Memory = 0;             // HostConfig, bytes
  int64_t MemoryReservation = 0;  // HostConfig, bytes
  int64_t CpuQuota = 0;           // HostConfig, microseconds per period
};

// One entry of GET /images/json
struct ImageSummary {
  std::string Id;
  std::vector<std::string> RepoTags;
};

// One object of the GET /events stream.
struct Event {
  std::string status;
  std::string id;
  std::map<std::string, std::string> attributes;  // Actor.Attributes
};

Result<EngineInfo> decodeInfo(std::string_view body);
Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body);
Result<ContainerDetails> decodeContainerDetails(std::string_view body);
Result<std::vector<ImageSummary>> decodeImageList(std::string_view body);
Result<Event> decodeEvent(const Json& object);

}  // namespace wdl::docker
