/*
 * Checks the router message format from text to WSMessage and back, along with expiry and replies.
 * Decoding is lenient about unknown, absent and null keys but strict about types, with error texts
 * that name the field. Encoding is compared as exact text, so key order matters. For replies, a
 * recording WSReplier stands in for the client: Reply takes the sender name and the time from it
 * and passes it the finished text.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "pxclient/websocket.h"

namespace wdl::pxclient {
namespace {

using namespace std::chrono_literals;

// The two unknown keys, one of them holding an object, cause no error. A negative expires_at is a
// valid number here; what it means is left to expired().
TEST(WSMessageDecodeTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  WSMessage msg;
  Error err = decodeWSMessage(
      R"({"uuid":"u-1","from":"rs-router","version":24,"type":"Request",)"
      R"("path":"/agent_manager/ping","data":{"b":[1,2],"a":null},"reply_to":"q",)"
      R"("expires_at":-5,"tries":["u-0","u-00"],"routing_keys":["x"],"extra":{"deep":1}})",
      &msg);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(msg.Uuid, "u-1");
  EXPECT_EQ(msg.From, "rs-router");
  EXPECT_EQ(msg.Version, 24u);
  EXPECT_EQ(msg.Type, "Request");
  EXPECT_EQ(msg.Path, "/agent_manager/ping");
  // Objects compare by content, so the different key order in the two texts does not matter.
  EXPECT_EQ(msg.Data, Json::parse(R"({"a":null,"b":[1,2]})"));
  EXPECT_EQ(msg.ReplyTo, "q");
  EXPECT_EQ(msg.ExpiresAt, -5);
  ASSERT_TRUE(msg.Tries);
  EXPECT_EQ(*msg.Tries, (std::vector<std::string>{"u-0", "u-00"}));
}

// A null counts as an absent key, even for a number. Data stays an empty object rather than
// becoming null, and Tries stays unset, which is different from an empty list.
TEST(WSMessageDecodeTest, NullAndMissingFieldsStayEmpty) {
  WSMessage msg;
  ASSERT_TRUE(
      decodeWSMessage(R"({"uuid":null,"data":null,"tries":null,"version":null})", &msg).ok());
  EXPECT_EQ(msg.Uuid, "");
  EXPECT_TRUE(msg.Data.is_object());
  EXPECT_TRUE(msg.Data.empty());
  EXPECT_FALSE(msg.Tries);
  ASSERT_TRUE(decodeWSMessage("{}", &msg).ok());
}

// The error names the JSON type found, with the value added for numbers. For tries, a wrong whole
// value is reported against "list of strings" and a wrong element against "string". Fractions are
// refused rather than cut, and 9223372036854775808 is one more than an int64 can hold.
TEST(WSMessageDecodeTest, WrongTypesAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"uuid":"1","data":[1,2]})",
       "json: cannot unmarshal array into field data of type object"},
      {R"({"data":"x"})", "json: cannot unmarshal string into field data of type object"},
      {R"({"uuid":7})", "json: cannot unmarshal number 7 into field uuid of type string"},
      {R"({"path":true})", "json: cannot unmarshal bool into field path of type string"},
      {R"({"version":-1})",
       "json: cannot unmarshal number -1 into field version of type unsigned integer"},
      {R"({"version":24.5})",
       "json: cannot unmarshal number 24.5 into field version of type unsigned integer"},
      {R"({"expires_at":1.5})",
       "json: cannot unmarshal number 1.5 into field expires_at of type int64"},
      {R"({"expires_at":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field expires_at of type int64"},
      {R"({"tries":"u-0"})",
       "json: cannot unmarshal string into field tries of type list of strings"},
      {R"({"tries":["a",3]})", "json: cannot unmarshal number 3 into field tries of type string"},
      {R"([{"uuid":"1"}])", "json: cannot unmarshal array into a router message"},
      {"null", "json: cannot unmarshal null into a router message"},
      {"\"text\"", "json: cannot unmarshal string into a router message"},
  };
  for (const Case& c : cases) {
    WSMessage msg;
    EXPECT_EQ(decodeWSMessage(c.text, &msg).message(), c.error) << c.text;
  }
  // These texts are no complete single JSON value; the last one has a valid object but goes on
  // after it. Only the failure is checked, not its wording.
  for (std::string bad : {"", "not json", "{\"uuid\":\"1\"", "{\"uuid\":\"1\"} trailing"}) {
    WSMessage msg;
    EXPECT_FALSE(decodeWSMessage(bad, &msg).ok()) << bad;
  }
}

// The limits must be read as integers: as a double, INT64_MAX would round up to 2^63 and no longer
// fit.
TEST(WSMessageDecodeTest, ExtremeExpiryValuesDecode) {
  for (auto [text, value] :
       {std::pair{"9223372036854775807", INT64_MAX}, std::pair{"-9223372036854775808", INT64_MIN},
        std::pair{"0", int64_t{0}}}) {
    WSMessage msg;
    ASSERT_TRUE(decodeWSMessage(std::string("{\"expires_at\":") + text + "}", &msg).ok()) << text;
    EXPECT_EQ(msg.ExpiresAt, value);
  }
}

// The outer keys follow the field order, while the keys inside data come out sorted, so z, a turns
// into a, z. Empty fields are written too, and an unset Tries becomes null instead of being left
// out.
TEST(WSMessageTest, EncodingWritesEveryKeyInFieldOrder) {
  WSMessage msg;
  msg.Uuid = "u";
  msg.Data = Json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(marshalJson(wsMessageJson(msg)),
            R"({"uuid":"u","from":"","version":0,"type":"","path":"","data":{"a":2,"z":1},)"
            R"("reply_to":"","expires_at":0,"tries":null})");
  msg.Tries = std::vector<std::string>{"t"};
  EXPECT_NE(marshalJson(wsMessageJson(msg)).find(R"("tries":["t"])"), std::string::npos);
}

TEST(WSMessageTest, AckCarriesTheIdAsAJsonString) {
  EXPECT_EQ(wsAckText("0c4b-77"), R"({"ack":"0c4b-77"})");
  EXPECT_EQ(wsAckText(""), R"({"ack":""})");
  // An id cannot add keys to the acknowledgement.
  std::string hostile = R"(x","extra":"y)";
  // Pasted in without escaping, this id would give {"ack":"x","extra":"y"}, which is valid JSON
  // with two keys. Parsing the text back shows that one key holds the whole id.
  auto parsed = Json::parse(wsAckText(hostile));
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed["ack"], hostile);
}

// Zero and negative values mean no expiry. Otherwise the time must be strictly later than the
// given second, so one nanosecond decides. INT64_MAX seconds would overflow if scaled to
// nanoseconds, so the comparison must not do that.
TEST(WSMessageTest, ExpiryIsAfterTheUnixSecond) {
  const Clock::WallTime now = Clock::WallTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    int64_t expiresAt;
    Clock::WallTime at;
    bool expired;
  };
  const Case cases[] = {
      {0, now, false},                      // never
      {-1, now, false},                     // never
      {INT64_MIN, now, false},              // never
      {1'700'000'000 - 1, now, true},       // one second in the past
      {1'700'000'000, now, false},          // this very second has not passed
      {1'700'000'000, now + 1ns, true},     // ... now it has
      {1'700'000'001, now + 999ms, false},  // the future
      {INT64_MAX, now, false},
  };
  for (const Case& c : cases) {
    WSMessage msg;
    msg.ExpiresAt = c.expiresAt;
    EXPECT_EQ(msg.expired(c.at), c.expired) << c.expiresAt;
  }
}

// Keeps each message before returning sendError, so a message is recorded even when the send is
// set to fail.
class RecordingReplier : public WSReplier {
 public:
  Error WSSendRaw(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(message);
    return sendError;
  }
  std::string replyFrom() override { return "px-instance-abc-id"; }
  Clock& replyClock() override { return clock; }
  Logger& replyLog() override { return log; }

  std::mutex mu;
  std::vector<std::string> sent;
  Error sendError;
  // The extra 250 ms show which reply fields keep fractions of a second and which drop them.
  FakeClock clock{Clock::TimePoint(std::chrono::seconds(1'700'000'000) + 250ms)};
  Logger log;
};

// The request's Uuid and From move into data, and the reply gets its own uuid from the clock in
// nanoseconds. The duration is now minus recvAt, 1.5 s. The expiry is the whole second plus 60, so
// 1700000000.25 gives 1700000060.
TEST(WSMessageReplyTest, ReplyIsAResultRoutedToResponse) {
  RecordingReplier replier;
  WSMessage req;
  req.cl = &replier;
  req.Uuid = "req-1";
  req.From = "rs-router-7";
  req.recvAt = replier.clock.now() - 1500ms;
  // Ordered, so json_class stays ahead of data in the text; sorted keys would swap them.
  OrderedJson result = OrderedJson::object();
  result["json_class"] = "Pallix::OperationResult";
  result["data"] = OrderedJson::array({0, nullptr});

  ASSERT_TRUE(req.Reply(result).ok());
  ASSERT_EQ(replier.sent.size(), 1u);
  EXPECT_EQ(replier.sent[0],
            R"({"event":{"uuid":"very-unique-wdl-1700000000250000000","from":"px-instance-abc-id",)"
            R"("version":24,"type":"Result","path":"",)"
            R"("data":{"duration":1.5,"request_from":"rs-router-7","request_uuid":"req-1",)"
            R"("result":{"json_class":"Pallix::OperationResult","data":[0,null]}},)"
            R"("reply_to":"","expires_at":1700000060,"tries":null},"routing_keys":["response"]})");
}

TEST(WSMessageReplyTest, SendErrorsAreReturned) {
  RecordingReplier replier;
  replier.sendError = Error::New("Ooops, websocket not open yet");
  WSMessage req;
  req.cl = &replier;
  EXPECT_EQ(req.Reply(OrderedJson::object()).message(), "Ooops, websocket not open yet");
  // This message has no cl to send through, so Reply must return an error rather than use it.
  WSMessage orphan;
  EXPECT_FALSE(orphan.Reply(OrderedJson::object()).ok());
}

}  // namespace
}  // namespace wdl::pxclient
