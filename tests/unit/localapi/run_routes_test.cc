#include "localapi/run_routes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "exec/thread_queues.h"
#include "fake_response.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/log_capture.h"
#include "support/recording_audit_entry.h"

namespace wdl::localapi {
namespace {

using namespace std::chrono_literals;
using wdl::testing::FakeRequest;
using wdl::testing::RecordedResponse;
using wdl::testing::RecordingEntry;

// The 42 inside the data array equals the fixture's default entryId, and the first test expects
// AuditId 42 in the bundle handed to the run.
const char kBundle[] =
    R"({"json_class":"Pallix::ExecutableBundle","data":[[],null,42,null,[],[],null,)"
    R"({"json_class":"Pallix::RunlistPolicy","data":["local","default",5]},null]})";

// The platform and the agent around one local run: the audit entry's creation, the platform's
// answer to the bundle request, and the run, each scripted by the test.
class RunRoutesTest : public ::testing::Test {
 protected:
  RunRoutesTest() {
    RunDeps deps;
    deps.createAuditEntry = [this](const std::string& summary, std::shared_ptr<aeForwarder> tee) {
      summaries.push_back(summary);
      this->tee = std::move(tee);
      entry = entryId == 0 ? nullptr : std::make_shared<RecordingEntry>(summary, entryId);
      return entry;
    };
    deps.post = [this](const std::string& uri, const std::string& type,
                       const std::string& body) -> Result<net::ResponsePtr> {
      posted.push_back(uri);
      postedType = type;
      postedBody = body;
      if (platformStatus == 0) return Error::New("Post \"https://px/x\": connection refused");
      auto resp = std::make_unique<net::HttpResponse>();
      resp->statusCode = platformStatus;
      resp->status = std::to_string(platformStatus);
      resp->body = std::make_unique<StringReader>(platformBody);
      return resp;
    };
    deps.run = [this](const exec::ExecutableBundle& bundle, bool boot) {
      ran.push_back(bundle);
      EXPECT_FALSE(boot);
      return runScript ? runScript() : Error();
    };
    addRunRoutes(router_, std::move(deps));
  }

  // Serves the request on the calling thread, so when it returns the whole exchange is over and
  // the recorded fields can be read without waiting.
  RecordedResponse post(const std::string& target) {
    FakeRequest req("POST", target);
    RecordedResponse res;
    router_.serve(req.request, res);
    return res;
  }

  // The run's output as the audit entry's tee receives it.
  void output(std::string_view text) { (void)tee->write(text); }

  wdl::testing::LogCapture log_;
  Router router_;
  // Zero means that no entry could be created; the route then answers 502 and does not go on to
  // the run.
  uint64_t entryId = 42;
  int platformStatus = 200;  // 0: a transport failure
  std::string platformBody = kBundle;
  // When left empty, the run succeeds without writing any output.
  std::function<Error()> runScript;

  std::vector<std::string> summaries;
  std::shared_ptr<aeForwarder> tee;
  std::shared_ptr<RecordingEntry> entry;  // the run's, once created
  std::vector<std::string> posted;
  std::string postedType, postedBody;
  std::vector<exec::ExecutableBundle> ran;
};

TEST_F(RunRoutesTest, AsksThePlatformForTheBundleOfTheRunsAuditEntryAndRunsIt) {
  runScript = [this] {
    output("********\n*PX> Starting runlist 'local' ***\r\n");
    output("hello from the script\r\n");
    return Error();
  };
  RecordedResponse res =
      post("/wdl/run/scrivlet?scrivlet=My%20Script&b=2&audit_id=999&a=1&a=0&thread=");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "********\n*PX> Starting runlist 'local' ***\r\nhello from the script\r\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(summaries, std::vector<std::string>{"Starting local run_scrivlet"});
  // Sorted, escaped, the client's audit_id replaced by the run's entry.
  EXPECT_EQ(posted, std::vector<std::string>{"/api/trellum/scheduler/bundle_scrivlet?a=1&a=0&"
                                             "audit_id=42&b=2&scrivlet=My+Script&thread="});
  EXPECT_EQ(postedType, "application/json");
  EXPECT_EQ(postedBody, "");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].AuditId, 42u);
  EXPECT_TRUE(log_.contains("Created audit entry 42 for run/scrivlet"));
  // The entry outlives the request: later text goes nowhere instead of into a finished reply.
  EXPECT_TRUE(tee->write("after the request").ok());
  EXPECT_EQ(res.body.find("after the request"), std::string::npos);
  EXPECT_EQ(entry->closes(), 1);
  EXPECT_EQ(entry->text(), "");
}

TEST_F(RunRoutesTest, FailedScriptAppendsItsLineToTheStreamedOutput) {
  runScript = [this] {
    output("output before the failure\r\n");
    return exec::execBundleScriptError;
  };
  RecordedResponse res = post("/wdl/run/recipe?recipe=app::deploy");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "output before the failure\r\nError running bundle: Script returned non-zero exit "
            "status\n");
  EXPECT_TRUE(log_.contains("Error running bundle: Script returned non-zero exit status"));
  // The run wrote its own end into the entry; the failure line is the caller's only.
  EXPECT_EQ(entry->text(), "");
  EXPECT_EQ(entry->closes(), 1);
}

// The counterpart of the case above: nothing has been written when the run fails, so the status
// can still be 500.
TEST_F(RunRoutesTest, RunThatFailsBeforeAnyOutputIsAnswered500) {
  runScript = [] { return Error::New("attachments unavailable"); };
  RecordedResponse res = post("/wdl/run/recipe?recipe=x");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Error running bundle: attachments unavailable\n");
}

TEST_F(RunRoutesTest, FailuresBeforeTheRunAreAnsweredAsPlainText) {
  struct Case {
    std::string name, query;
    uint64_t entryId;
    int platformStatus;
    std::string platformBody;
    int status;
    std::string body;  // "prefix*": begins with prefix
  } cases[] = {
      {"thread", "?thread=db&recipe=x", 42, 200, kBundle, 400,
       "Parameter 'thread' is not supported\n"},
      {"no audit entry", "?recipe=x", 0, 200, kBundle, 502,
       "Cannot create audit entry for run/recipe\n"},
      {"transport", "?recipe=x", 42, 0, "", 502, "\n"},
      {"platform 404", "?recipe=x", 42, 404, "no such recipe", 404, "no such recipe\n"},
      {"platform 500", "?recipe=x", 42, 500, "", 500, "\n"},
      {"platform 302", "?recipe=x", 42, 302, "moved", 302, "moved\n"},
      {"not JSON", "?recipe=x", 42, 200, "<html>", 500, "Error reading or unmarshalling bundle: *"},
      {"empty", "?recipe=x", 42, 204, "", 500, "Error reading or unmarshalling bundle: *"},
      {"JSON array", "?recipe=x", 42, 200, "[1]", 500,
       "Error reading or unmarshalling bundle: expected a JSON object, got array\n"},
      {"not a bundle", "?recipe=x", 42, 200, R"({"json_class":"Pallix::Other","data":[]})", 500,
       "Error parsing executable bundle: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    summaries.clear();
    posted.clear();
    ran.clear();
    entryId = c.entryId;
    platformStatus = c.platformStatus;
    platformBody = c.platformBody;
    RecordedResponse res = post("/wdl/run/recipe" + c.query);
    EXPECT_EQ(res.status, c.status);
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(res.body.starts_with(c.body.substr(0, c.body.size() - 1))) << res.body;
      EXPECT_TRUE(log_.contains(res.body.substr(0, res.body.size() - 1))) << res.body;
    } else {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(ran.empty());
    // Once it has its id, the run's entry is closed with the failure's text: an entry left open
    // is never retired.
    if (c.entryId != 0 && c.status != 400) {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->closes(), 1);
      const std::string line = res.body.substr(0, res.body.size() - 1);
      EXPECT_EQ(entry->text(), line.empty() ? "" : "*PX> " + line + "\n");
    }
  }
  // The refused thread created no audit entry and asked nothing of the platform.
  entryId = 42;
  summaries.clear();
  posted.clear();
  EXPECT_EQ(post("/wdl/run/scrivlet?thread=x").status, 400);
  EXPECT_TRUE(summaries.empty());
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(post("/wdl/run/other").status, 404);
}

// An entry whose platform id arrives after a number of checks.
class SlowEntry : public audit::AuditEntry {
 public:
  explicit SlowEntry(int checksBeforeId) : checksLeft_(checksBeforeId) {}
  void Close() override { ++closes; }
  uint64_t Id() const override { return checksLeft_-- > 0 ? 0 : 77; }
  bool IsLog() const override { return false; }
  void SetLog(bool) override {}
  void Tee(std::shared_ptr<WriteCloser> w) override { tee = std::move(w); }
  void UpdateSummary(const std::string&) override {}
  void WriteString(std::string_view) override {}
  std::shared_ptr<WriteCloser> tee;
  int closes = 0;

 private:
  mutable int checksLeft_;
};

// An entry still without an id is given up and closed, so that it does not stay for good; one
// that has its id is the run's to close.
TEST(DefaultCreateAuditEntry, WaitsHalfSecondsForTheIdAtMostAMinute) {
  for (auto [checks, id, sleeps, closes] : {std::tuple{3, 77, 3, 0}, {1000, 0, 120, 1}}) {
    FakeClock clock;
    auto entry = std::make_shared<SlowEntry>(checks);
    std::string summary;
    CreateAuditEntry create = defaultCreateAuditEntry(
        [&](const std::string& s) {
          summary = s;
          return entry;
        },
        &clock);
    RecordedResponse rw;
    auto forwarder = std::make_shared<aeForwarder>(rw);
    std::shared_ptr<audit::AuditEntry> created = create("Starting local run_recipe", forwarder);
    EXPECT_EQ(created ? created->Id() : 0, uint64_t(id));
    EXPECT_EQ(summary, "Starting local run_recipe");
    EXPECT_EQ(entry->tee, forwarder);
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(sleeps, 500ms));
    EXPECT_EQ(entry->closes, closes);
  }
}

// The proxy settings of the environment are ignored, so a loopback request cannot be sent
// elsewhere. With reuseConnections false the connection is not kept for a later request.
net::HttpClientOptions directClient(bool reuseConnections) {
  net::HttpClientOptions options;
  options.timeout = 30s;
  options.proxyFromEnvironment = false;
  options.reuseConnections = reuseConnections;
  return options;
}

// Over a real connection: the caller reads the run's output while the run goes on, and a caller
// that goes away does not hold the run up.
class StreamedRunTest : public RunRoutesTest {
 protected:
  // The base constructor has already added the routes when the handler is taken. Port 0 lets the
  // system choose a free port, which url() reads back. As server_ belongs to the derived class, it
  // is destroyed before the router_ it serves.
  StreamedRunTest() {
    auto server = net::HttpServer::listen("127.0.0.1", 0, router_.handler());
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (server.ok()) server_ = std::move(server).value();
  }
  std::string url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }
  // Reads from the body until it holds `n` bytes (or ends).
  static std::string readAtLeast(Reader& body, size_t n) {
    std::string got;
    char buf[256];
    // One read may return less than a line or more than was asked for, so the result can exceed n.
    // An error or a read of 0 bytes ends the loop early, and the caller's comparison then shows
    // what is missing.
    while (got.size() < n) {
      Result<size_t> r = body.read(buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      got.append(buf, *r);
    }
    return got;
  }

  std::unique_ptr<net::HttpServer> server_;
  net::HttpClient client_{directClient(true)};
};

// The run blocks after its first line until the test has read that line. If the output were held
// back until the end of the run, the wait would expire instead of being released.
TEST_F(StreamedRunTest, CallerSeesOutputWhileTheRunGoesOn) {
  std::promise<void> seen;
  std::shared_future<void> seenFuture = seen.get_future().share();
  runScript = [&] {
    output("first line\r\n");
    EXPECT_EQ(seenFuture.wait_for(30s), std::future_status::ready);
    output("second line\r\n");
    return Error();
  };
  auto request = net::newRequest("POST", url("/wdl/run/recipe?recipe=x"));
  ASSERT_TRUE(request.ok());
  auto resp = client_.send(*request);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 200);
  // The first line is 12 bytes with its line ending, so the read stops there and does not wait for
  // text that the blocked run cannot send yet.
  EXPECT_EQ(readAtLeast(*(*resp)->body, 12), "first line\r\n");
  seen.set_value();
  // Asking for 1000 bytes, more than remain, reads to the end of the body and so also shows that
  // nothing follows the second line.
  EXPECT_EQ(readAtLeast(*(*resp)->body, 1000), "second line\r\n");
}

// The run waits until the caller has gone, writes a lot more, and must still finish within 30
// seconds.
TEST_F(StreamedRunTest, CallerThatGoesAwayDoesNotHoldUpTheRun) {
  std::promise<void> gone;
  std::shared_future<void> goneFuture = gone.get_future().share();
  std::promise<void> finished;
  runScript = [&] {
    output("first line\r\n");
    EXPECT_EQ(goneFuture.wait_for(30s), std::future_status::ready);
    // 2000 writes of 1002 bytes, about 2 MB, so the run keeps writing long after the connection
    // was dropped.
    for (int i = 0; i < 2000; ++i) output(std::string(1000, 'x') + "\r\n");
    finished.set_value();
    return exec::execBundleScriptError;
  };
  {
    net::HttpClient oneShot(directClient(false));
    auto request = net::newRequest("POST", url("/wdl/run/recipe?recipe=x"));
    ASSERT_TRUE(request.ok());
    auto resp = oneShot.send(*request);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(readAtLeast(*(*resp)->body, 12), "first line\r\n");
  }  // the response and its connection are dropped here
  gone.set_value();
  // finished is set before the run returns, so the handler may still be busy here. Stopping the
  // server first makes it certain that nothing else touches ran when it is read.
  EXPECT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  server_->stop();  // returns once the handler has
  EXPECT_EQ(ran.size(), 1u);
}

}  // namespace
}  // namespace wdl::localapi
