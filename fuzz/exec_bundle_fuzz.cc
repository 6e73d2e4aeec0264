// Runlists arrive from the network (router messages, platform replies): text -> JSON -> bundle,
// then the bundle's queries, must never crash, hang or blow up on any input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "exec/executable_bundle.h"

namespace {

class Discard : public wdl::Writer {
 public:
  wdl::Error write(std::string_view) override { return wdl::Error(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    wdl::stdLog().setOutput(std::make_shared<Discard>());
    return true;
  }();
  (void)quiet;

  auto json = wdl::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json.ok()) return 0;
  auto bundle = wdl::exec::parseExecutableBundle(*json);
  if (!bundle.ok()) return 0;
  (void)bundle->hasMissingInputs();
  for (const auto& e : bundle->Executables) {
    (void)e.Name();
    for (const auto& name : e.MissingInputsNames())
      (void)wdl::exec::sensitiveInput(e.InputFlags(), name);
  }
  return 0;
}
