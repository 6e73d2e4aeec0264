// Docker tracking at scale, against a real engine with 50 running containers: the time of one
// resync (engine info, image list, container list and 50 inspections, one tag replacement), and
// the CPU time of one metrics cycle (50 statistics snapshots decoded into measurements).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "docker/daemon.h"
#include "docker_engine.h"
#include "fake_engine.h"

namespace {

// Starts an engine with its containers, lets a tracker tag them into an in-memory collection, and
// then times resync and Collect in turn. Both are called from the main thread, because the CPU
// clock used covers the calling thread alone; work in dockerd or on other threads shows up only in
// the wall time. Timing begins after the first tags are complete, so start-up is not measured. Any
// failure in the set-up ends the program with status 1.
constexpr int kContainers = 50;
constexpr int kRounds = 5;

// Only differences between two readings on the same thread mean anything.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; with 5
// rounds the result is element 2, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace wdl;
  dockerd::DockerEngine engine;
  if (Error err = engine.Start()) {
    std::fprintf(stderr, "bench_docker: %s\n", err.message().c_str());
    return 1;
  }
  if (Result<std::string> id = engine.importImage("tiny:1"); !id.ok()) {
    std::fprintf(stderr, "bench_docker: %s\n", id.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < kContainers; ++i) {
    if (Result<std::string> c = engine.runSleeper("c" + std::to_string(i), "tiny:1"); !c.ok()) {
      std::fprintf(stderr, "bench_docker: %s\n", c.error().message().c_str());
      return 1;
    }
    // Reports progress after every tenth container, first at i = 9.
    if (i % 10 == 9) std::fprintf(stderr, "bench_docker: %d containers running\n", i + 1);
  }
  auto tags = std::make_shared<docker::testing::MemoryTags>();
  std::shared_ptr<docker::Daemon> daemon = docker::Daemon::NewDaemon(engine.endpoint(), tags);
  if (!daemon) return 1;
  daemon->SetFeatures(docker::LevelAll);
  daemon->Start();
  // One tag for each container plus one for the host and one for the image: 52 with 50 containers.
  while (tags->sorted().size() < kContainers + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "bench_docker: tracker in step\n");

  std::vector<double> resyncWall, resyncCpu, collectWall, collectCpu;
  size_t measurements = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCpuMs();
    daemon->resync();
    resyncCpu.push_back(threadCpuMs() - c0);
    resyncWall.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - t0).count());

    t0 = std::chrono::steady_clock::now();
    c0 = threadCpuMs();
    // Each round overwrites the count, so the figure printed is the last round's.
    measurements = daemon->Collect(0).size();
    collectCpu.push_back(threadCpuMs() - c0);
    collectWall.push_back(std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - t0).count());
  }
  size_t tagCount = tags->sorted().size();
  daemon->Stop();
  std::printf("docker, %d running containers, median of %d rounds:\n", kContainers, kRounds);
  std::printf("  resync:        %8.1f ms wall, %6.1f ms CPU of the calling thread, %zu tags\n",
              median(resyncWall), median(resyncCpu), tagCount);
  std::printf("  metrics cycle: %8.1f ms wall, %6.1f ms CPU of the calling thread, %zu measurements\n",
              median(collectWall), median(collectCpu), measurements);
  return 0;
}
