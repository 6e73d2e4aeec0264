// Router messages arrive from the network: decoding any text must fail cleanly or give a record
// that encodes and decodes again, with an acknowledgement that stays one JSON object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pxclient/router_dedup.h"
#include "pxclient/websocket.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdl;
  using namespace wdl::pxclient;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WSMessage msg;
  if (decodeWSMessage(text, &msg)) return 0;

  check(msg.Data.is_object());
  WSMessage back;
  check(decodeWSMessage(marshalJson(wsMessageJson(msg)), &back).ok());
  check(back.Version == msg.Version && back.ExpiresAt == msg.ExpiresAt);
  check(back.Tries.has_value() == msg.Tries.has_value());
  check(!msg.Tries || back.Tries->size() == msg.Tries->size());
  check(back.Data.size() == msg.Data.size());

  auto ack = parseJson(wsAckText(msg.Uuid));
  check(ack.ok() && ack->is_object() && ack->size() == 1 && ack->contains("ack"));

  for (int64_t now : {int64_t{0}, int64_t{1'700'000'000}, INT64_MAX / 1'000'000'000}) {
    (void)msg.expired(Clock::WallTime(std::chrono::seconds(now)));
  }
  static MessageDedup dedup;
  (void)dedup.isDuplicate(msg.Uuid, msg.Tries ? *msg.Tries : std::vector<std::string>{});
  check(dedup.size() <= MessageDedup::kCapacity);
  return 0;
}
