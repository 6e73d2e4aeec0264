// A plugin's standard output is outside input: whatever it prints, and however the pipe cuts it
// into chunks, exactly its whole "PUTVAL " lines of at most 64 KiB reach the upload, each without
// the "\r" of a "\r\n" and with one line feed, the same lines for every way of cutting it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "monitoring/plugin_output.h"

namespace {

struct Discard : wdl::Writer {
  wdl::Error write(std::string_view) override { return wdl::Error(); }
};

// The queued text for `output` written in chunks of `chunk` bytes. The queue holds 128 lines and a
// full one blocks the writer, so it is drained beside the writes as the daemon's loop does.
std::string parse(std::string_view output, size_t chunk) {
  wdl::monitoring::PluginOutput parser("fuzz");
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (size_t at = 0; at < output.size(); at += chunk) parser.Write(output.substr(at, chunk));
    written.store(true);
  });
  std::string queued;
  while (!written.load()) {
    parser.drainTo(queued);
    std::this_thread::yield();
  }
  writer.join();
  parser.drainTo(queued);
  return queued;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// What the daemon should receive, worked out line by line from the whole output.
std::string expected(std::string_view output) {
  std::string want;
  for (size_t at = 0, end; (end = output.find('\n', at)) != std::string_view::npos; at = end + 1) {
    std::string_view line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("PUTVAL ") && line.size() + 1 <= wdl::monitoring::kMaxPluginLine) {
      want.append(line);
      want += '\n';
    }
  }
  return want;
}

}  // namespace

// The first byte picks the chunk size of the second reading (1 to 256 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    wdl::stdLog().setOutput(std::make_shared<Discard>());
    return true;
  }();
  (void)quiet;
  const size_t chunk = size_t(data[0]) + 1;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string want = expected(output);
  check(parse(output, output.size() + 1) == want);
  check(parse(output, chunk) == want);
  return 0;
}
