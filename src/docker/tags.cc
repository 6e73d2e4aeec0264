#include "docker/tags.h"

#include "base/json.h"
#include "base/printf_format.h"

namespace wdl::docker {

namespace {
constexpr int64_t kMiB = 1048576;
constexpr const char* kNoName = "<none>:<none>";
}  // namespace

std::string idHash(const std::string& id) {
  size_t colon = id.find(':');
  return colon == std::string::npos ? id : id.substr(colon + 1);
}

std::string instanceTag(const EngineInfo& info) {
  return printf_format::sprintf("%s=[\"%s\",%d,%d]", "px_docker:host", info.ID,
                                info.MemTotal / kMiB, info.NCPU);
}

std::string containerPrefix(const std::string& containerId) {
  return printf_format::sprintf("%s%s=", "px_docker:c-", idHash(containerId));
}

std::string containerTag(const ContainerDetails& c) {
  int64_t limit = c.Memory;
  if (c.MemoryReservation > 0 && c.MemoryReservation < limit) limit = c.MemoryReservation;
  return printf_format::sprintf("%s[\"%s\",\"%s\",%d,%d]", containerPrefix(c.Id), c.Name,
                                idHash(c.Image), limit / kMiB, c.CpuQuota / 1000);
}

std::string imagePrefix(const std::string& imageId) {
  return printf_format::sprintf("%s%s=", "px_docker:i-", idHash(imageId));
}

std::string imageTag(const std::string& imageId, const std::vector<std::string>& names) {
  std::string list = "[]";
  if (!names.empty() && names.front() != kNoName) list = marshalJson(Json(names));
  return printf_format::sprintf("%s%s", imagePrefix(imageId), list);
}

}  // namespace wdl::docker
