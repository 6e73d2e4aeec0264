// A plugin's standard output is outside input: whatever it prints, and however the pipe cuts it
// into chunks, only whole "PUTVAL " lines of at most 64 KiB reach the upload, each with one line
// feed, and the lines are the same for every way of cutting the same output.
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

std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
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

  const std::string whole = parse(output, output.size() + 1);
  for (size_t at = 0; at < whole.size();) {
    const size_t end = whole.find('\n', at);
    check(end != std::string::npos);
    const std::string_view line(whole.data() + at, end - at);
    check(line.starts_with("PUTVAL "));
    check(line.size() + 1 <= wdl::monitoring::kMaxPluginLine);
    check(!line.ends_with('\r'));
    at = end + 1;
  }
  // A carriage return at the end of a chunk is taken for the end of a line's "\r\n", so only
  // those may differ between two cuttings.
  check(withoutCarriageReturns(parse(output, chunk)) == withoutCarriageReturns(whole));
  return 0;
}
