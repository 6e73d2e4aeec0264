// The Docker engine's answers are outside input: any bytes must give events, records or errors,
// never a crash, a hang or a half event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "docker/container_stats.h"
#include "docker/engine_types.h"
#include "docker/event_stream.h"
#include "docker/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wdl::StringReader reader{std::string(text)};
  (void)wdl::docker::readEvents(
      reader, [](const wdl::docker::Event& e) { (void)wdl::docker::idHash(e.id); },
      [](const wdl::Error& e) { (void)e.message(); });
  if (auto s = wdl::docker::decodeStats(text); s.ok()) (void)s->memoryStats.size();
  if (auto i = wdl::docker::decodeInfo(text); i.ok()) (void)wdl::docker::instanceTag(*i);
  if (auto c = wdl::docker::decodeContainerDetails(text); c.ok()) {
    (void)wdl::docker::containerTag(*c);
  }
  if (auto l = wdl::docker::decodeImageList(text); l.ok()) {
    for (const auto& image : *l) (void)wdl::docker::imageTag(image.Id, image.RepoTags);
  }
  (void)wdl::docker::decodeContainerList(text);
  return 0;
}
