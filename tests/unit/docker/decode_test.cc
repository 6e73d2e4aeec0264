/*
 * Checks how the engine's JSON becomes C++ values, both from the event stream and from one-shot
 * answers. Stream tests feed text through ChunkReader into readEvents, and readAll gathers the
 * delivered events, the errors of skipped objects and the final error in one Read for comparison.
 * Answer tests pass literals straight to the decode functions. The two differ on faults: a stream
 * drops an object of the wrong shape and goes on, while one bad element fails a whole list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "docker/engine_types.h"
#include "docker/event_stream.h"

namespace wdl::docker {
namespace {

// Hands out the text in pieces of `step` bytes, as a network read would.
class ChunkReader : public Reader {
 public:
  // `end` is what read returns once the text is used up; the default, an unset Error, gives 0
  // there instead, which is a normal end of input.
  ChunkReader(std::string text, size_t step, Error end = Error())
      : text_(std::move(text)), step_(step), end_(std::move(end)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (end_) return end_;
      return size_t{0};
    }
    // The smallest of the three limits wins: with step 3 and 2 bytes left, 2 are copied even if n
    // is 4096. A step of 0 would return 0 early and look like the end of input.
    size_t k = std::min({n, step_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

struct Read {
  std::vector<Event> events;
  std::vector<std::string> bad;
  Error end;
};

Read readAll(Reader& r) {
  Read out;
  // The callbacks hold `out` by reference and copy what they are given, so the results can be read
  // after the stream is gone.
  out.end = readEvents(
      r, [&](const Event& e) { out.events.push_back(e); },
      [&](const Error& e) { out.bad.push_back(e.message()); });
  return out;
}

const char* kTwoEvents =
    "{\"status\":\"tag\",\"id\":\"sha256:c1\",\"Type\":\"image\",\"Actor\":{\"ID\":\"sha256:c1\","
    "\"Attributes\":{\"name\":\"tiny:two\"}},\"time\":1}\n"
    "{\"status\":\"die\",\"id\":\"a98\",\"Actor\":{\"Attributes\":{\"exitCode\":\"137\","
    "\"name\":\"web\"}}}\n";

TEST(DockerEventStream, EventsInOrderWhateverTheChunking) {
  // One byte splits each token, 7 cuts at uneven places, and 1 MiB exceeds the text, so there the
  // step never limits a read.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
    ChunkReader r(kTwoEvents, step);
    Read got = readAll(r);
    ASSERT_EQ(got.events.size(), 2u) << step;
    EXPECT_TRUE(got.end.ok()) << got.end.message();
    EXPECT_EQ(got.events[0].status, "tag");
    EXPECT_EQ(got.events[0].id, "sha256:c1");
    EXPECT_EQ(got.events[0].attributes.at("name"), "tiny:two");
    EXPECT_EQ(got.events[1].status, "die");
    EXPECT_EQ(got.events[1].attributes.at("name"), "web");
  }
}

TEST(DockerEventStream, BadInput) {
  // A bad object need not end the stream: in "wrong types skipped" the numeric status, the array
  // and the string give 3 bad, and the last object still gives 1 event. Malformed JSON does end
  // it, after the complete objects before it were delivered.
  struct Case {
    const char* name;
    std::string text;
    size_t events;
    size_t bad;
    const char* endHas;  // nullptr: clean end
  } cases[] = {
      {"objects back to back", "{\"status\":\"a\"}{\"status\":\"b\"}", 2, 0, nullptr},
      {"missing fields", "{}\n{\"Type\":\"network\",\"Action\":\"connect\"}", 2, 0, nullptr},
      {"wrong types skipped", "{\"status\":5,\"id\":\"x\"}\n[1]\n\"s\"\n{\"status\":\"ok\"}", 1, 3,
       nullptr},
      {"odd attributes ignored", "{\"status\":\"tag\",\"Actor\":{\"Attributes\":{\"name\":1}}}", 1,
       0, nullptr},
      {"cut mid-object", "{\"status\":\"start\",\"id\":\"abc\"}{\"status\":\"die\",\"id\":\"ab", 1,
       0, "cannot read event stream"},
      {"not JSON", "{\"status\":\"start\"} HTTP/1.1 200", 1, 0, "cannot read event stream"},
      {"deep nesting", std::string(100000, '['), 0, 0, "nesting deeper than"},
  };
  for (const Case& c : cases) {
    ChunkReader r(c.text, 3);
    Read got = readAll(r);
    EXPECT_EQ(got.events.size(), c.events) << c.name;
    EXPECT_EQ(got.bad.size(), c.bad) << c.name;
    if (c.endHas) {
      EXPECT_NE(got.end.message().find(c.endHas), std::string::npos)
          << c.name << ": " << got.end.message();
    } else {
      EXPECT_TRUE(got.end.ok()) << c.name << ": " << got.end.message();
    }
  }
}

TEST(DockerEventStream, ReadErrorEndsTheStream) {
  // The error arrives in the middle of the second object; the reader's own message must come back,
  // not a complaint about cut JSON.
  ChunkReader r("{\"status\":\"start\"}\n{\"sta", 4, Error::New("connection reset"));
  Read got = readAll(r);
  EXPECT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.end.message(), "connection reset");
}

TEST(DockerDecode, Answers) {
  // 8369733632 needs more than 32 bits, and the unknown key x must not disturb decoding.
  Result<EngineInfo> info = decodeInfo("{\"ID\":\"E\",\"NCPU\":4,\"MemTotal\":8369733632,\"x\":[]}");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ID, "E");
  EXPECT_EQ(info->NCPU, 4);
  EXPECT_EQ(info->MemTotal, 8369733632);

  Result<ContainerDetails> c = decodeContainerDetails(
      "{\"Id\":\"abc\",\"Name\":\"/web\",\"Image\":\"sha256:ff\",\"HostConfig\":{\"Memory\":5,"
      "\"MemoryReservation\":3,\"CpuQuota\":50000}}");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Name, "/web");
  EXPECT_EQ(c->MemoryReservation, 3);
  EXPECT_EQ(c->CpuQuota, 50000);

  Result<std::vector<ImageSummary>> images =
      decodeImageList("[{\"Id\":\"i1\",\"RepoTags\":null},{\"Id\":\"i2\",\"RepoTags\":[\"a:1\"]}]");
  ASSERT_TRUE(images.ok());
  ASSERT_EQ(images->size(), 2u);
  EXPECT_TRUE((*images)[0].RepoTags.empty());
  EXPECT_EQ((*images)[1].RepoTags, std::vector<std::string>{"a:1"});

  // A JSON null stands for an empty list, not for an error.
  Result<std::vector<ContainerSummary>> none = decodeContainerList("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DockerDecode, BadAnswers) {
  // The last row is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
  struct Case {
    const char* text;
    const char* has;
  } cases[] = {
      {"", "parse error"},
      {"[]", "engine info: not an object"},
      {"{\"ID\":7}", "field ID is not a string"},
      {"{\"NCPU\":1.5}", "field NCPU is not a 64-bit integer"},
      {"{\"MemTotal\":18446744073709551615}", "field MemTotal is not a 64-bit integer"},
  };
  for (const Case& c : cases) {
    Result<EngineInfo> info = decodeInfo(c.text);
    ASSERT_FALSE(info.ok()) << c.text;
    EXPECT_NE(info.error().message().find(c.has), std::string::npos) << info.error().message();
  }
  EXPECT_FALSE(decodeContainerList("[1]").ok());
  EXPECT_FALSE(decodeContainerList("[{\"Names\":\"/web\"}]").ok());
  EXPECT_FALSE(decodeImageList("{\"Id\":\"x\"}").ok());
  EXPECT_FALSE(decodeContainerDetails("{\"HostConfig\":[]}").ok());
  EXPECT_FALSE(decodeContainerDetails("{\"HostConfig\":{\"Memory\":\"big\"}}").ok());
}

}  // namespace
}  // namespace wdl::docker
