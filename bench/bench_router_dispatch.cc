// Router messages acknowledged and dispatched per second over one loopback WebSocket: a Beast
// server pushes batches of distinct messages to the real router channel (Beast dialer, de-dup,
// one handler thread per message, log lines formatted into a discarding writer) and each batch
// ends when every message was both acknowledged to the server and run by its no-op handler.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "pxclient/router_channel.h"
#include "unit/net/ws_test_server.h"

namespace {

using namespace wdl;
using namespace wdl::pxclient;

class DiscardWriter : public Writer {
 public:
  Error write(std::string_view) override { return {}; }
};

struct Rig {
  testing::WSTestServer server{{}};
  wdl::Mutex clientLock;
  WSDispatch dispatch;
  std::atomic<int64_t> dispatched{0};
  std::unique_ptr<RouterChannel> channel;
  std::shared_ptr<testing::WSTestSession> session;
  int64_t nextId = 0;

  Rig() {
    dispatch["Push /bench/noop"] = [this](const WSMessage&) { dispatched.fetch_add(1); };
    RouterDeps deps;
    deps.clientLock = &clientLock;
    std::string host = server.hostPort();
    deps.routerHost = [host] { return host; };
    deps.authOK = [] { return true; };
    deps.agentId = [] { return std::string("px-instance-bench"); };
    deps.dispatch = &dispatch;
    channel = std::make_unique<RouterChannel>(std::move(deps));
    channel->SetInsecure();
    channel->StartWebsocket();
    session = server.waitSession(1);
    session->setRecord(false);
  }
  ~Rig() {
    channel->shutdown();
    channel.reset();
  }

  std::vector<std::string> batch(int n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      out.push_back(R"({"uuid":"bench-)" + std::to_string(nextId++) +
                    R"(","from":"rs","version":24,"type":"Push","path":"/bench/noop",)"
                    R"("data":{"k":"v"},"reply_to":"","expires_at":0,"tries":null})");
    }
    return out;
  }
};

void BM_RouterAckAndDispatch(benchmark::State& state) {
  auto previous = stdLog().output();
  stdLog().setOutput(std::make_shared<DiscardWriter>());
  {
    Rig rig;
    const int n = static_cast<int>(state.range(0));
    int64_t total = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto messages = rig.batch(n);
      rig.session->clearReceived();
      int64_t dispatchedBefore = rig.dispatched.load();
      state.ResumeTiming();
      for (auto& m : messages) rig.session->push(std::move(m));
      if (!rig.session->waitReceived(n, std::chrono::seconds(60))) {
        state.SkipWithError("acknowledgements missing");
        break;
      }
      while (rig.dispatched.load() < dispatchedBefore + n) std::this_thread::yield();
      total += n;
    }
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  }
  stdLog().setOutput(previous);
}
BENCHMARK(BM_RouterAckAndDispatch)
    ->Arg(10000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
