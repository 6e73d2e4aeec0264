#include "pxclient/websocket.h"

#include <limits>

#include "base/printf_format.h"
#include "pxclient/protocol.h"

namespace wdl::pxclient {

namespace {

Error typeError(const Json& v, std::string_view key, std::string_view type) {
  std::string what = jsonKind(v);
  if (v.is_number()) what += " " + v.dump();
  return Error::New(printf_format::sprintf("json: cannot unmarshal %s into field %s of type %s",
                                           what, key, type));
}

// Null succeeds without touching *out, so the field keeps its earlier value, which is empty only
// if the caller passed a fresh message.
Error decodeString(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, key, "string");
  *out = v.get<std::string>();
  return {};
}

}  // namespace

Error decodeWSMessage(std::string_view text, WSMessage* msg) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.error();
  Json& doc = *parsed;
  if (!doc.is_object()) {
    return Error::New(
        printf_format::sprintf("json: cannot unmarshal %s into a router message", jsonKind(doc)));
  }
  // Every field is decoded; the first type error is the one reported.
  Error first;
  auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  for (auto& [key, v] : doc.items()) {
    if (key == "uuid") {
      note(decodeString(v, key, &msg->Uuid));
    } else if (key == "from") {
      note(decodeString(v, key, &msg->From));
    } else if (key == "type") {
      note(decodeString(v, key, &msg->Type));
    } else if (key == "path") {
      note(decodeString(v, key, &msg->Path));
    } else if (key == "reply_to") {
      note(decodeString(v, key, &msg->ReplyTo));
    } else if (key == "version") {
      if (v.is_number_unsigned()) {
        msg->Version = v.get<uint64_t>();
      } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        msg->Version = static_cast<uint64_t>(v.get<int64_t>());
      } else if (!v.is_null()) {
        note(typeError(v, key, "unsigned integer"));
      }
    } else if (key == "expires_at") {
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          note(typeError(v, key, "int64"));
        } else {
          msg->ExpiresAt = static_cast<int64_t>(v.get<uint64_t>());
        }
      } else if (v.is_number_integer()) {
        msg->ExpiresAt = v.get<int64_t>();
      } else if (!v.is_null()) {
        note(typeError(v, key, "int64"));
      }
    } else if (key == "data") {
      if (v.is_object()) {
        msg->Data = std::move(v);  // the payload may be most of a 100 MiB message
      } else if (!v.is_null()) {
        note(typeError(v, key, "object"));
      }
    } else if (key == "tries") {
      if (v.is_null()) {
        msg->Tries.reset();
      } else if (!v.is_array()) {
        note(typeError(v, key, "list of strings"));
      } else {
        std::vector<std::string> tries;
        tries.reserve(v.size());
        for (const Json& id : v) {
          if (!id.is_string()) {
            note(typeError(id, key, "string"));
            continue;
          }
          tries.push_back(id.get<std::string>());
        }
        msg->Tries = std::move(tries);
      }
    }
  }
  return first;
}

OrderedJson wsMessageJson(const WSMessage& msg) {
  OrderedJson out = OrderedJson::object();
  out["uuid"] = msg.Uuid;
  out["from"] = msg.From;
  out["version"] = msg.Version;
  out["type"] = msg.Type;
  out["path"] = msg.Path;
  out["data"] = OrderedJson(msg.Data);  // a map: its keys stay sorted
  out["reply_to"] = msg.ReplyTo;
  out["expires_at"] = msg.ExpiresAt;
  out["tries"] = msg.Tries ? OrderedJson(*msg.Tries) : OrderedJson(nullptr);
  return out;
}

std::string wsAckText(const std::string& uuid) {
  // The id goes in as a JSON string, so no id can change the shape of the acknowledgement.
  return "{\"ack\":" + marshalJson(Json(uuid)) + "}";
}

bool WSMessage::expired(Clock::WallTime now) const {
  if (ExpiresAt <= 0) return false;
  // In whole seconds and a remainder, so no expiry value can overflow a time point.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so -0.5 s first gives 0 and -500000000; this turns it into -1
  // and 500000000.
  if (rest < 0) {
    --seconds;
    rest += 1'000'000'000;
  }
  // With ExpiresAt 100, a message is still live at exactly 100 s and expired one nanosecond later.
  return seconds > ExpiresAt || (seconds == ExpiresAt && rest > 0);
}

Error WSMessage::Reply(const OrderedJson& result) const {
  if (cl == nullptr) return Error::New("websocket: the message has no channel to reply on");
  Clock::TimePoint now = cl->replyClock().now();

  OrderedJson data = OrderedJson::object();  // a map: keys in sorted order
  data["duration"] = std::chrono::duration<double>(now - recvAt).count();
  data["request_from"] = From;
  data["request_uuid"] = Uuid;
  data["result"] = result;

  WSMessage reply;
  auto sinceEpoch = cl->replyClock().wallNow().time_since_epoch();
  reply.Uuid = printf_format::sprintf(
      "very-unique-wdl-%d",
      static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count()));
  reply.From = cl->replyFrom();
  reply.Version = kProtocolVersion;
  reply.Type = "Result";
  reply.ExpiresAt =
      std::chrono::floor<std::chrono::seconds>(sinceEpoch + std::chrono::seconds(60)).count();
  OrderedJson event = wsMessageJson(reply);
  event["data"] = std::move(data);

  OrderedJson out = OrderedJson::object();
  out["event"] = std::move(event);
  out["routing_keys"] = OrderedJson::array({"response"});
  std::string text = marshalJson(out);
  cl->replyLog().printf("WS: reply to %s", Uuid);
  return cl->WSSendRaw(text);
}

}  // namespace wdl::pxclient
