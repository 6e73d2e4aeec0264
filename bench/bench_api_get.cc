// Sequential authenticated GETs of the instance resource over HTTPS, as the agent makes them:
// against the platform simulator when it is built, and against a small in-process TLS peer. The
// variant without connection reuse shows what the kept connections save (a TLS handshake each).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "net/http_client.h"
#include "pxclient/client_impl.h"
#include "unit/net/test_http_server.h"

namespace {

using wdl::pxclient::ClientImpl;

class NullWriter : public wdl::Writer {
 public:
  wdl::Error write(std::string_view) override { return wdl::Error(); }
};

// Both statics are initialised on the first call only: the comma expression runs setOutput and
// yields true, so the writer is set once however many clients ask. The logger lives until the
// program ends, which keeps the pointer stored in deps.log valid for each client.
wdl::Logger& quietLog() {
  static wdl::Logger log;
  static bool once = (log.setOutput(std::make_shared<NullWriter>()), true);
  (void)once;
  return log;
}

std::unique_ptr<ClientImpl> newClient(const std::string& host, const std::string& caFile,
                                      bool reuse) {
  wdl::net::HttpClientOptions opts;
  opts.caFile = caFile;
  opts.timeout = ClientImpl::kRequestTimeout;
  // A proxy set in the environment would otherwise be able to stand between the client and the
  // loopback server and be timed too.
  opts.proxyFromEnvironment = false;
  opts.reuseConnections = reuse;
  wdl::pxclient::ClientDeps deps;
  deps.http = std::make_shared<wdl::net::HttpClient>(opts);
  deps.log = &quietLog();
  return std::make_unique<ClientImpl>(host, "60073", "bench", std::move(deps));
}

// Credentials must be in place before this call, because it authenticates first. That exchange
// stays outside the timed loop, so an iteration costs one GET and the reading of its body.
void runGets(benchmark::State& state, ClientImpl& c) {
  if (wdl::Error err = c.ReAuthenticate()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    wdl::Result<wdl::pxclient::ResponsePtr> resp = c.Get("/api/session/instance");
    // The order of the tests matters: *resp is a response only when ok() holds. The message is
    // picked the same way, from the status line of a reply or from the error when there is none.
    if (!resp.ok() || (*resp)->statusCode != 200) {
      state.SkipWithError(resp.ok() ? (*resp)->status.c_str() : resp.error().message().c_str());
      return;
    }
    // Reading inside the loop makes the body's transfer part of the measured time. At most 1 MiB
    // is read, and the bytes actually read feed the throughput figure.
    bytes += wdl::ReadLimited(*(*resp)->body, 1 << 20).bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One server is shared by the runs with and without reuse. Any target other than /api/oauth2 gets
// the instance document with status 200.
wdl::testing::TestHttpServer& inProcessPlatform() {
  static wdl::testing::TestHttpServer server(
      [](const wdl::testing::TestRequest& r) {
        if (r.target == "/api/oauth2") {
          wdl::Json token = {{"api_url", "https://" + r.header("Host")},
                             {"router_url", "wss://" + r.header("Host") + "/router"},
                             {"access_token", "bench-token"},
                             {"expires_in", 7200}};
          return wdl::testing::textReply(200, "OK", token.dump(), "application/json");
        }
        wdl::Json instance = {{"links",
                               {{{"rel", "self"}, {"href", "/api/clouds/6/instances/BENCH"}},
                                {{"rel", "cloud"}, {"href", "/api/clouds/6"}}}},
                              {"state", "operational"},
                              {"inputs", {{{"name", "GREETING"}, {"value", "text:hello"}}}},
                              {"monitoring_id", "bench-monitoring"},
                              {"cloud_specific_attributes", wdl::Json::object()}};
        return wdl::testing::textReply(200, "OK", instance.dump(), "application/json");
      },
      true);
  return server;
}

void BM_ApiGetInProcess(benchmark::State& state) {
  auto& server = inProcessPlatform();
  auto c = newClient(server.hostPort(), server.caFile(), state.range(0) != 0);
  runGets(state, *c);
}
// Wall time is used because the benchmark thread's CPU time would leave out its waiting for the
// server.
BENCHMARK(BM_ApiGetInProcess)->ArgName("reuse")->Arg(1)->Arg(0)->UseRealTime();

#ifdef WDL_SIM_BIN
// The simulator as a child process, with the demo scenario; ended when the benchmark ends.
class Simulator {
 public:
  // Failure is reported through an empty host_, which the caller must check. If fork or exec
  // fails, the read below meets end of file, the empty line does not parse and host_ stays unset.
  Simulator() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("wdl-bench-sim-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string scenario =
        (fs::path(__FILE__).parent_path().parent_path() / "tools/pallix-sim/scenarios/demo.json")
            .string();
    caFile_ = (dir_ / "ca.pem").string();
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(WDL_SIM_BIN, WDL_SIM_BIN, "--scenario", scenario.c_str(), "--ca-out", caFile_.c_str(),
              "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that exits early ends this loop instead
    // of leaving it blocked. Otherwise it waits for the first full line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    wdl::Result<wdl::Json> ports = wdl::parseJson(line);
    if (ports.ok() && ports->is_object() && ports->contains("https_port")) {
      host_ = "127.0.0.1:" + std::to_string((*ports)["https_port"].get<int>());
    }
  }
  ~Simulator() {
    // The guard matters: pid_ is -1 when no child was started, and kill with -1 signals every
    // process the user may signal. Waiting for the child before the directory is removed means it
    // can no longer write there.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& host() const { return host_; }
  const std::string& caFile() const { return caFile_; }

 private:
  std::filesystem::path dir_;
  std::string caFile_;
  std::string host_;
  pid_t pid_ = -1;
};

// Each call starts its own simulator, before timing begins. The client is declared after it and so
// is destroyed first, while the server still runs.
void BM_ApiGetSimulator(benchmark::State& state) {
  Simulator sim;
  if (sim.host().empty()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  auto c = newClient(sim.host(), sim.caFile(), state.range(0) != 0);
  c->setCredentials("demo-instance-client", "demo-secret-change-me");
  runGets(state, *c);
}
BENCHMARK(BM_ApiGetSimulator)->ArgName("reuse")->Arg(1)->Arg(0)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
