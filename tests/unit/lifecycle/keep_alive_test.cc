/*
 * Runs the keep-alive daemon against a scripted service in virtual time. start() builds a daemon
 * from the fixture's service, clock and jitter, and passes() steps it: wait until the task sleeps,
 * move the clock, wait for the request. The daemon works on other threads, so the service keeps
 * its script and record under a mutex, and tests poll for results that may come late. What is
 * compared in the end is the requests sent, the pauses the clock recorded and the log lines.
 */
#include "lifecycle/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace wdl::lifecycle {
namespace {

using namespace std::chrono_literals;
using wdl::testing::eventually;
using wdl::testing::ManualClock;

// A scripted keep-alive service: each request takes the next answer of its kind (the last one
// repeats) and is recorded with the virtual time it was sent at.
class FakeService {
 public:
  // The default is a success with an empty JSON object, given at once.
  struct Answer {
    int status = 200;         // 0: a transport failure with `text`
    std::string text = "{}";  // the body, or the failure's text
    Clock::Duration takes{0};  // virtual time the exchange takes
  };
  struct Sent {
    std::string url;
    Clock::TimePoint at;
  };

  explicit FakeService(ManualClock& clock) : clock_(clock) {}

  // Replaces the whole script for one kind of request. Death notices and keep-alives have separate
  // queues, so their order relative to each other does not matter.
  void script(bool death, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    (death ? dead_ : alive_) = std::deque<Answer>(answers.begin(), answers.end());
  }

  // The returned function refers to this object, so the service must outlive the daemon that holds
  // it.
  KeepAlivePost post() {
    return [this](const std::string& url) -> Result<net::ResponsePtr> {
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the exchange takes its time, so the stamp is the start of the request.
        sent_.push_back({url, clock_.now()});
        std::deque<Answer>& answers = url.find("/dead/") != std::string::npos ? dead_ : alive_;
        if (!answers.empty()) a = answers.front();
        // The last answer is left in the queue, which is what makes it repeat. With nothing
        // scripted the default answer is used.
        if (answers.size() > 1) answers.pop_front();
      }
      // The lock has been released by now, so a task woken by the clock can send a request of its
      // own.
      if (a.takes.count() > 0) clock_.advance(a.takes);
      if (a.status == 0) return Error::New(a.text);
      auto resp = std::make_unique<net::HttpResponse>();
      resp->statusCode = a.status;
      // Any status other than 200 gets the text of a 500, so scripts should use 0, 200 or 500.
      resp->status = std::to_string(a.status) + (a.status == 200 ? " OK" : " Internal Server Error");
      resp->body = std::make_unique<StringReader>(a.text);
      return resp;
    };
  }

  // Returns a copy, so the caller can go through it while the daemon goes on sending.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Counts requests whose URL contains the part. It locks through sent(), so it must not be called
  // with mu_ held.
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const Sent& s : sent()) n += s.url.find(part) != std::string::npos;
    return n;
  }

 private:
  ManualClock& clock_;
  std::mutex mu_;  // guards the members below
  std::deque<Answer> alive_, dead_;
  std::vector<Sent> sent_;
};

// The extra key is there to show that unrelated attributes do not disturb the decoding.
const Json kHalvorn = {{"keep_alive_url", "http://ka.example:8080/svc"},
                       {"keep_alive_id", "abc-123"},
                       {"other", 5}};

// The member order matters: the daemon uses the clock and the service, so it is declared after
// them, and the destructor drops it before anything else goes.
class KeepAliveTest : public ::testing::Test {
 protected:
  ~KeepAliveTest() override { daemon_.reset(); }  // its tasks end on their stop signals

  // The fixed default jitter of 1.5 s keeps pauses predictable; passing nullptr makes the daemon
  // use its own random part. A second call replaces the earlier daemon.
  void start(std::optional<Json> attrs = kHalvorn,
             std::function<Clock::Duration()> jitter = [] { return 1500ms; }) {
    KeepAliveDeps deps;
    deps.cloudSpecificAttr = [attrs] { return attrs; };
    deps.reEstablishSelf = [this] { ++reEstablished_; };
    deps.post = service_.post();
    deps.clock = &clock_;
    deps.jitter = std::move(jitter);
    daemon_ = std::make_unique<KeepAliveDaemon>(std::move(deps));
    started_ = daemon_->Start();
  }

  // Lets `n` more keep-alive passes run: each advances to the next pass and waits for it to end.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      // The clock may move only once the task is asleep. Otherwise the step could come before the
      // pause is set, and the pass would not become due.
      ASSERT_TRUE(clock_.waitForSleepers(1));
      size_t before = service_.count("/alive/");
      // Covers the longest pause a pass can have, so one step is enough whatever the jitter was.
      clock_.advance(kKeepAliveInterval + kKeepAliveMaxJitter);
      ASSERT_TRUE(eventually([&] { return service_.count("/alive/") == before + 1; }));
    }
    // Waits for the last pass to go back to sleep, by which time its log lines and its pause are
    // recorded. A failed assertion here leaves this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(clock_.waitForSleepers(1));
  }

  // The log lines about the keep-alive service, in order, without their times.
  std::vector<std::string> serviceLines() {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      // Picks lines by their start, which leaves out the daemon's own start message.
      if (line.starts_with("Halvorn") || line.starts_with("Error parsing")) out.push_back(line);
    }
    return out;
  }

  wdl::testing::LogCapture log_;
  ManualClock clock_;
  FakeService service_{clock_};
  // Raised on a daemon thread and read by the test, hence atomic.
  std::atomic<int> reEstablished_{0};
  std::unique_ptr<KeepAliveDaemon> daemon_;
  bool started_ = false;
};

// A missing, null or empty coordinate means the instance has no keep-alive service, while a value
// of another type is a real error. Callers rely on telling the two apart.
TEST(KeepAliveAttrTest, DecodesTheCoordinatesOrSaysWhyNot) {
  wdl::testing::LogCapture log;
  struct Case {
    std::optional<Json> attrs;
    std::string error;  // empty: decoded; "none": NoKeepAliveInfo
  } cases[] = {
      {std::nullopt, "none"},
      {Json::object(), "none"},
      {Json{{"keep_alive_url", "http://k"}}, "none"},
      {Json{{"keep_alive_url", "http://k"}, {"keep_alive_id", ""}}, "none"},
      {Json{{"keep_alive_url", nullptr}, {"keep_alive_id", "i"}}, "none"},
      {Json{{"keep_alive_url", 7}, {"keep_alive_id", "i"}},
       "'keep_alive_url' expected type 'string', got unconvertible type 'number'"},
      {Json{{"keep_alive_url", "http://k"}, {"keep_alive_id", Json::array()}},
       "'keep_alive_id' expected type 'string', got unconvertible type 'array'"},
      {kHalvorn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs ? c.attrs->dump() : "no instance");
    Result<keepAliveAttr> got = extractKAAttr(c.attrs);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->URL, "http://ka.example:8080/svc");
      EXPECT_EQ(got->ID, "abc-123");
    } else if (c.error == "none") {
      EXPECT_TRUE(got.error().Is(NoKeepAliveInfo)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
      // A type error must not pass for the harmless case, or the daemon would take a malformed
      // instance for one without keep-alive.
      EXPECT_FALSE(got.error().Is(NoKeepAliveInfo));
    }
  }
  // One of the eight cases decodes, so a single line shows that failures do not log it.
  EXPECT_EQ(log.count("Decoded cloud-specific-attributes:"), 1u);
  EXPECT_TRUE(
      log.contains("Decoded cloud-specific-attributes: {URL:http://ka.example:8080/svc ID:abc-123}"));
}

TEST_F(KeepAliveTest, OtherInstancesStartNothingAndSendNoDeathNotice) {
  start(Json{{"keep_alive_url", "http://k"}});
  EXPECT_FALSE(started_);
  EXPECT_TRUE(log_.contains("Not a Halvorn based server: No keep-alive info found for this instance"));
  // With no daemon started there is nobody to notify, so this must send nothing.
  daemon_->Decommission();
  EXPECT_TRUE(service_.sent().empty());

  // The same refusal to start, but logged as an error with the type mismatch instead of as an
  // ordinary other server.
  start(Json{{"keep_alive_url", 1}, {"keep_alive_id", "i"}});
  EXPECT_FALSE(started_);
  EXPECT_TRUE(log_.contains("Keep-alive daemon cannot start: 'keep_alive_url' expected type"));
}

TEST_F(KeepAliveTest, PassesStartEveryMinutePlusTheRandomPart) {
  // One value per pass. The third gives 60 + 1.234567891 s from the start of the pass, less the 10
  // s its exchange took, so the recorded pause is 51.234567891 s.
  std::vector<Clock::Duration> jitters = {0s, 6s, 1234567891ns, 2s};
  // Atomic because the jitter function is called by the daemon.
  std::atomic<size_t> next{0};
  // The third exchange takes 10 s: the next pass still starts 62 s after the start of that one.
  service_.script(false, {{}, {}, {200, "{}", 10s}, {}});
  start(kHalvorn, [&] { return jitters[next++ % jitters.size()]; });
  ASSERT_TRUE(started_);
  ASSERT_NO_FATAL_FAILURE(passes(3));
  std::vector<FakeService::Sent> sent = service_.sent();
  // One pass runs as soon as the daemon starts, and three more are stepped.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].url, "http://ka.example:8080/svc/alive/abc-123?1=1");
  // Each wait runs from the end of its pass to 60 s plus the random part after its start.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{60s, 66s, 51234567891ns, 62s}));
  EXPECT_TRUE(log_.contains("Keep-alive daemon starting url:http://ka.example:8080/svc id:abc-123"));
  EXPECT_EQ(log_.count("Halvorn Keep-alive successful"), 4u);
}

TEST_F(KeepAliveTest, DefaultRandomPartStaysWithinSixSeconds) {
  // A null jitter selects the daemon's own random part.
  start(kHalvorn, nullptr);
  ASSERT_NO_FATAL_FAILURE(passes(20));
  std::vector<Clock::Duration> sleeps = clock_.sleeps();
  // The first pass and the twenty stepped ones each end in a pause.
  ASSERT_EQ(sleeps.size(), 21u);
  for (Clock::Duration d : sleeps) {
    EXPECT_GE(d, 60s);
    EXPECT_LE(d, 66s);
  }
  EXPECT_NE(sleeps[0], sleeps[1]);  // drawn afresh for every pass
}

// A failure is logged when its message differs from the previous outcome. The second refusal is
// silent, the refusal after a success is logged again, the second 500 is silent, and the timeout
// is logged because its text is new.
TEST_F(KeepAliveTest, RepeatedFailuresAreLoggedOnce) {
  service_.script(false, {{0, "Post \"http://ka\": connection refused"},
                          {0, "Post \"http://ka\": connection refused"},
                          {200, "{}"},
                          {0, "Post \"http://ka\": connection refused"},
                          {500, "boom"},
                          {500, "boom"},
                          {0, "Post \"http://ka\": timeout"},
                          {200, "{\"resurrected\":false}"}});
  start();
  // Seven steps and the first pass use up the eight scripted answers.
  ASSERT_NO_FATAL_FAILURE(passes(7));
  const std::string url = " url=http://ka.example:8080/svc";
  EXPECT_EQ(serviceLines(), (std::vector<std::string>{
                                "Halvorn Keep-alive failed: Post \"http://ka\": connection refused" + url,
                                "Halvorn Keep-alive successful",
                                "Halvorn Keep-alive failed: 500 Internal Server Error" + url,
                                "Halvorn Keep-alive failed: Post \"http://ka\": timeout" + url,
                                "Halvorn Keep-alive successful",
                            }));
}

// A body that cannot be parsed is reported, yet the pass still counts as successful because the
// service answered with 200. An unknown extra field is accepted, and an empty body is a parse
// error.
TEST_F(KeepAliveTest, ResurrectionStartsReEstablishmentAndBadBodiesAreReported) {
  service_.script(false, {{200, "{\"resurrected\":true}"},
                          {200, "<html>ok</html>"},
                          {200, "{\"resurrected\":\"yes\"}"},
                          {200, "{\"resurrected\":true,\"extra\":1}"},
                          {200, ""}});
  start();
  ASSERT_NO_FATAL_FAILURE(passes(4));
  // Answers one and four carry a true flag. The count is polled because passes() waits for the
  // requests, not for the re-establishments.
  EXPECT_TRUE(eventually([&] { return reEstablished_ == 2; }));
  std::vector<std::string> lines = serviceLines();
  // The answers give 1, 2, 2, 1 and 2 lines: a resurrection logs one, and a bad body logs the
  // error and then the success.
  ASSERT_EQ(lines.size(), 8u) << log_.text();
  EXPECT_EQ(lines[0], "Halvorn Keep-alive: instance got resurrected");
  EXPECT_TRUE(lines[1].starts_with("Error parsing keep-alive response: ")) << lines[1];
  EXPECT_EQ(lines[2], "Halvorn Keep-alive successful");
  EXPECT_EQ(lines[3],
            "Error parsing keep-alive response: json: cannot unmarshal string into field "
            "resurrected of type bool");
  EXPECT_EQ(lines[4], "Halvorn Keep-alive successful");
  EXPECT_EQ(lines[5], "Halvorn Keep-alive: instance got resurrected");
  EXPECT_TRUE(lines[6].starts_with("Error parsing keep-alive response: ")) << lines[6];
  EXPECT_EQ(lines[7], "Halvorn Keep-alive successful");
}

TEST_F(KeepAliveTest, DeathNoticeStopsThePassesForGood) {
  start();
  ASSERT_NO_FATAL_FAILURE(passes(1));
  daemon_->Decommission();
  // The notice has gone out by the time Decommission returns.
  EXPECT_EQ(service_.sent().back().url, "http://ka.example:8080/svc/dead/abc-123");
  EXPECT_TRUE(log_.contains("Halvorn death notice successful"));
  EXPECT_TRUE(clock_.waitForSleepers(0));  // the periodic task has ended
  // Long enough for several passes, had the periodic task still been running.
  clock_.advance(10min);
  daemon_->Decommission();  // once stopped, nothing more
  // The pass at start-up and the one that was stepped; the ten minutes added none.
  EXPECT_EQ(service_.count("/alive/"), 2u);
  EXPECT_EQ(service_.count("/dead/"), 1u);
}

TEST_F(KeepAliveTest, FailedDeathNoticeIsRetriedWithDoublingPausesUpToFiveMinutes) {
  // Ten failures and then a success make eleven notices: one from Decommission, one immediate
  // retry, and nine more after the nine pauses below.
  std::vector<FakeService::Answer> answers(10, {500, ""});
  answers.push_back({200, ""});
  service_.script(true, answers);
  start();
  ASSERT_TRUE(clock_.waitForSleepers(1));
  // Pauses of the periodic task so far, so that the retry's pauses can be counted from here.
  const size_t periodicPauses = clock_.sleeps().size();
  daemon_->Decommission();
  EXPECT_TRUE(log_.contains(
      "Halvorn death notice failed: 500 Internal Server Error url=http://ka.example:8080/svc"));
  // The retry task sends again at once, then after each failure waits 2 s, 4 s, ... 300 s.
  std::vector<Clock::Duration> expected = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s};
  // The pauses double up to 256 s; the next would be 512 s and is held at 300 s.
  for (size_t i = 0; i < expected.size(); ++i) {
    // Waits for the new pause to be recorded first, since a sleeper seen earlier could still be
    // the periodic task.
    ASSERT_TRUE(eventually([&] { return clock_.sleeps().size() == periodicPauses + i + 1; }));
    ASSERT_TRUE(clock_.waitForSleepers(1));  // the retry's pause alone: the periodic task ended
    EXPECT_EQ(clock_.sleeps().back(), expected[i]);
    // Moves by exactly the expected pause, so the next notice goes out only if the pause was no
    // longer than that.
    clock_.advance(expected[i]);
  }
  ASSERT_TRUE(eventually([&] { return log_.contains("Halvorn death notice successful"); }));
  EXPECT_TRUE(clock_.waitForSleepers(0));
  // The successful notice is not followed by another pause.
  EXPECT_EQ(clock_.sleeps().size(), periodicPauses + expected.size());
  EXPECT_EQ(service_.count("/dead/"), 11u);
  EXPECT_EQ(log_.count("Halvorn death notice failed: "), 10u);
  std::vector<FakeService::Sent> sent = service_.sent();
  // The first retry goes out at the same moment as the first notice.
  ASSERT_GE(sent.size(), 3u);
  // Counted from the end, the eleven notices are the last entries, so these two are the first
  // notice and the first retry; the keep-alive before them is skipped.
  EXPECT_EQ(sent[sent.size() - 11].at, sent[sent.size() - 10].at);
}

}  // namespace
}  // namespace wdl::lifecycle
