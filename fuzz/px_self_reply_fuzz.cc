// The instance reply decoder and the instance accessors, over any body.
#include <cstdint>
#include <string>

#include "pxclient/http.h"
#include "pxclient/instance.h"

namespace {
void readEverything(const wdl::pxclient::Instance& i) {
  (void)i.CloudID();
  (void)i.CloudSpecificAttributes();
  (void)i.Href();
  (void)i.Inputs();
  (void)i.Links();
  (void)i.MonitoringID();
  (void)i.MonitoringServer();
  (void)i.State();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  wdl::Result<wdl::pxclient::Instance> self = wdl::pxclient::decodeSelf(body);
  if (self.ok()) {
    readEverything(*self);
    // A decoded reply must carry an href, so success with an empty one traps and the fuzzer
    // records it as a crash.
    if (self->Href().empty()) __builtin_trap();
  }
  wdl::Result<wdl::Json> any = wdl::parseJson(body);
  // Here the accessors meet JSON that decodeSelf may have refused, even an array or bare number,
  // so they have to cope with values of the wrong type.
  if (any.ok()) readEverything(wdl::pxclient::Instance(*any));
  return 0;
}
