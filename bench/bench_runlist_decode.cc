// Decoding a large runlist from text: the plain JSON parse against parse plus typed decoding.
// The runlist has 200 Scrivlets, each with 20 parameters and 5 attachments.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "exec/executable_bundle.h"

namespace {

class Discard : public wdl::Writer {
 public:
  wdl::Error write(std::string_view) override { return wdl::Error(); }
};

// Wraps data in the envelope used at each level of the runlist: serialized("RunlistPolicy",
// {"deploy", "main", 5}) gives json_class "Pallix::RunlistPolicy" and the three values under data.
// Those values carry no field names, so their order alone tells them apart.
wdl::Json serialized(const std::string& cls, wdl::Json data) {
  return {{"json_class", "Pallix::" + cls}, {"data", std::move(data)}};
}

// Builds the same text on every call, which keeps runs comparable. In total it holds 4000 inputs
// and 1000 attachments.
std::string runlistText() {
  wdl::Json executables = wdl::Json::array();
  for (int s = 0; s < 200; ++s) {
    wdl::Json params = wdl::Json::object();
    wdl::Json flags = wdl::Json::object();
    for (int p = 0; p < 20; ++p) {
      std::string name = "INPUT_" + std::to_string(p);
      params[name] = "text:value-" + std::to_string(s) + "-" + std::to_string(p);
      // Flags inputs 0, 5, 10 and 15, so 4 of each 20 parameters have an entry in flags and the
      // rest have none.
      if (p % 5 == 0) flags[name] = {"sensitive"};
    }
    wdl::Json attachments = wdl::Json::array();
    for (int a = 0; a < 5; ++a) {
      // With a below 5, ids never repeat between Scrivlets: s = 3 gives 30 to 34, and s = 4 starts
      // at 40.
      std::string id = std::to_string(s * 10 + a);
      attachments.push_back(serialized(
          "ScrivletAttachment",
          {"https://depona.example.com/attachments/" + id + "?token=abcdef", "file-" + id + ".zip",
           "etag-" + id, "token-" + id, "sha256:0123456789abcdef0123456789abcdef"}));
    }
    // A script body of a little over 400 bytes; for s = 7 it is 13 + 400 + 1 = 414.
    std::string text = "# Scrivlet " + std::to_string(s) + "\n" + std::string(400, 'x') + "\n";
    executables.push_back(
        serialized("ScrivletInstantiation", {"Scrivlet number " + std::to_string(s),
                                             text,
                                             params,
                                             attachments,
                                             "git curl",
                                             100000 + s,
                                             true,
                                             {{"u", "p"}},
                                             flags,
                                             "v" + std::to_string(s % 7)}));
  }
  wdl::Json bundle =
      serialized("ExecutableBundle", {executables,
                                      nullptr,
                                      4242,
                                      false,
                                      wdl::Json::array(),
                                      {"depona1.example.com", "depona2.example.com"},
                                      nullptr,
                                      serialized("RunlistPolicy", {"deploy", "main", 5}),
                                      "secret"});
  return bundle.dump();
}

// The first call silences the standard logger and builds the text; later calls return the same
// string. A benchmark that decodes must call this before decoding, or the decoder's log lines
// would be written and timed.
const std::string& text() {
  static const std::string t = [] {
    wdl::stdLog().setOutput(std::make_shared<Discard>());  // the decoder logs two lines per run
    return runlistText();
  }();
  return t;
}

// The parsed value is declared inside the loop, so destroying it counts towards each iteration.
// DoNotOptimize keeps the compiler from dropping a result that is otherwise unused.
void BM_ParseJson(benchmark::State& state) {
  for (auto _ : state) {
    auto json = wdl::parseJson(text());
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);

// Repeats the work of BM_ParseJson and adds the typed step, so the difference between the two
// times is roughly the cost of decoding.
void BM_ParseAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto json = wdl::parseJson(text());
    auto bundle = wdl::exec::parseExecutableBundle(*json);
    if (!bundle.ok()) state.SkipWithError(bundle.error().message().c_str());
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond);

// The typed step alone, from an already parsed value.
void BM_DecodeOnly(benchmark::State& state) {
  // Parsed once, outside the timing; each iteration then decodes this same value.
  auto json = wdl::parseJson(text());
  for (auto _ : state) {
    auto bundle = wdl::exec::parseExecutableBundle(*json);
    benchmark::DoNotOptimize(bundle);
  }
  // No text is read in this loop, but counting its size gives a rate on the same scale as the
  // other two benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
