// The tag listing reply comes from the network: any text must give tag names or an error, never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tag/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto names = wdl::tag::decodeListing(std::string_view(reinterpret_cast<const char*>(data), size),
                                       "/api/clouds/6/instances/ABC");
  if (names.ok()) {
    for (const auto& name : *names) (void)name.size();
  }
  return 0;
}
