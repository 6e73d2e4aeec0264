// The engine client over a named pipe, against a stand-in engine on a pipe of the test's own:
// answers, the chunked event stream, a wedged engine's deadlines and a missing engine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "docker/engine_client.h"
#include "pipe_engine.h"
#include "support/eventually.h"
#include "support/returns.h"

namespace wdl::docker {
namespace {

using namespace std::chrono_literals;
using testing::PipeEngine;
using testing::PipeSession;
using wdl::testing::eventually;
using wdl::testing::returns;

constexpr EngineTimeouts kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

std::shared_ptr<EngineClient> clientFor(const PipeEngine& engine,
                                        EngineTimeouts timeouts = EngineTimeouts{}) {
  Result<std::shared_ptr<EngineClient>> client = newTimedEngineClient(engine.endpoint(), timeouts);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? *client : nullptr;
}

std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

TEST(EnginePipe, AnswersWithALengthOrInChunks) {
  std::atomic<int> served{0};
  std::string infoHead;
  PipeEngine engine([&](PipeSession& s, const std::string& head) {
    served++;
    if (head.starts_with("GET /v1.15/info ")) {
      infoHead = head;
      const std::string body = R"({"ID":"E1","NCPU":4,"MemTotal":8369733632})";
      s.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (head.starts_with("GET /v1.15/containers/json")) {
      s.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(R"([{"Id":"c1",)") +
              chunk(R"("Names":["/web"]}])") + "0\r\n\r\n");
    } else {
      s.write(
          "HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"message\":\"no such "
          "image\"}\r\n");
    }
  });
  std::shared_ptr<EngineClient> client = clientFor(engine);
  ASSERT_TRUE(client);

  Result<EngineInfo> info = client->Info();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->ID, "E1");
  EXPECT_EQ(info->MemTotal, 8369733632);
  EXPECT_NE(infoHead.find("\r\nHost: npipe.sock"), std::string::npos) << infoHead;

  Result<std::vector<ContainerSummary>> list = client->ListContainers();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Names, std::vector<std::string>{"/web"});

  Result<std::vector<ImageSummary>> images = client->ListImages();
  EXPECT_EQ(images.error().message(), "API error (404): no such image");

  Result<net::ResponsePtr> stats = client->Get(client->BaseUrl() + "/v1.19/containers/x/stats");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)->status, "404 Not Found");
  EXPECT_EQ(served.load(), 4) << "one connection per request";
}

// Events arrive as the engine writes them, whatever the chunking, and a stream the engine closes
// ends the subscription.
TEST(EnginePipe, TheEventStreamIsReadAsItArrives) {
  std::atomic<bool> secondSent{false};
  PipeEngine engine([&](PipeSession& s, const std::string& head) {
    if (!head.starts_with("GET /v1.15/events ")) return;
    s.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    s.write(chunk(R"({"status":"start","id":"c1"})"
                  "\n"
                  R"({"status":"di)"));
    std::this_thread::sleep_for(50ms);
    s.write(chunk(R"(e","id":"c1"})"
                  "\n"));
    secondSent = true;
    s.write(chunk(R"({"status":"pull","id":"busybox:latest"})") + "0\r\n\r\n");
  });
  std::shared_ptr<EngineClient> client = clientFor(engine);
  ASSERT_TRUE(client);
  bool subscribed = false;
  std::vector<std::string> seen;
  Error err;
  returns("MonitorEvents", [&] {
    err = client->MonitorEvents([&] { subscribed = true; },
                                [&](const Event& e) { seen.push_back(e.status + " " + e.id); },
                                [](const Error&) {});
  });
  EXPECT_TRUE(subscribed);
  EXPECT_EQ(seen, (std::vector<std::string>{"start c1", "die c1", "pull busybox:latest"}));
  EXPECT_EQ(err.message(), "event stream ended");
}

// A wedged engine: every request ends at its deadline; the event stream ends once a ping is not
// answered either, or at once when it is stopped.
TEST(EnginePipe, AWedgedEngineHoldsUpNobodyForLong) {
  PipeEngine engine([](PipeSession& s, const std::string&) { s.hold(); });
  std::shared_ptr<EngineClient> client = clientFor(engine, kShort);
  ASSERT_TRUE(client);
  Error info;
  returns("Info", [&] { info = client->Info().error(); });
  EXPECT_TRUE(info.timedOut()) << info.message();
  EXPECT_EQ(info.message(), "Get \"http://npipe.sock/v1.15/info\": i/o timeout");

  Error events;
  returns("MonitorEvents",
          [&] { events = client->MonitorEvents([] {}, [](const Event&) {}, [](const Error&) {}); });
  EXPECT_TRUE(events.message().starts_with("event stream idle and the engine not answering: "))
      << events.message();

  // A live engine's quiet stream stays open until it is stopped.
  PipeEngine quiet([](PipeSession& s, const std::string& head) {
    if (head.starts_with("GET /_ping ")) {
      s.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
    } else {
      s.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      s.hold();
    }
  });
  std::shared_ptr<EngineClient> listener = clientFor(quiet, kShort);
  ASSERT_TRUE(listener);
  std::atomic<bool> ended{false};
  Error stopped;
  std::thread stream([&] {
    stopped = listener->MonitorEvents([] {}, [](const Event&) {}, [](const Error&) {});
    ended = true;
  });
  EXPECT_TRUE(eventually([&] { return quiet.connections() >= 4; })) << "the stream and pings";
  EXPECT_FALSE(ended);
  listener->StopEvents();
  stream.join();
  EXPECT_TRUE(stopped.message().ends_with(": request aborted")) << stopped.message();
}

// Every instance of the pipe serves another client: the request waits for one to come free, no
// longer than its deadline.
TEST(EnginePipe, ABusyPipeWaitsNoLongerThanTheDeadline) {
  const std::string name = "wdl-busy-engine-" + std::to_string(::GetCurrentProcessId());
  const std::string path = "\\\\.\\pipe\\" + name;
  const std::wstring wide(path.begin(), path.end());
  HANDLE only = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(only, INVALID_HANDLE_VALUE);
  HANDLE other = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << "the first client takes the one instance";
  Result<std::shared_ptr<EngineClient>> client =
      newTimedEngineClient("npipe:////./pipe/" + name, kShort);
  ASSERT_TRUE(client.ok());
  Error err;
  returns("Info", [&] { err = (*client)->Info().error(); });
  EXPECT_TRUE(err.timedOut()) << err.message();
  EXPECT_EQ(err.message(),
            "Get \"http://npipe.sock/v1.15/info\": open " + path + ": all pipe instances busy");
  ::CloseHandle(other);
  ::CloseHandle(only);
}

TEST(EnginePipe, AMissingEngineIsNamed) {
  const std::string none = "wdl-no-engine-" + std::to_string(::GetCurrentProcessId());
  Result<std::shared_ptr<EngineClient>> client = newEngineClient("npipe:////./pipe/" + none);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->Info().error().message(),
            "Get \"http://npipe.sock/v1.15/info\": open \\\\.\\pipe\\" + none +
                ": no such pipe (is the Docker engine running?)");

  // The default endpoint stands for the engine's own pipe.
  Result<std::shared_ptr<EngineClient>> byDefault = newEngineClient("unix:///var/run/docker.sock");
  ASSERT_TRUE(byDefault.ok());
  EXPECT_EQ((*byDefault)->Info().error().message(),
            "Get \"http://npipe.sock/v1.15/info\": open \\\\.\\pipe\\docker_engine: no such pipe "
            "(is the Docker engine running?)");
}

}  // namespace
}  // namespace wdl::docker
