// The simulator's own reading of collectd's PUTVAL command, independent of the agent's writer:
//   PUTVAL <host>/<plugin>[-<instance>]/<type>[-<instance>] [interval=<seconds>] <time>:<v>[:<v>...]
// with the time a number or "N" and each value a number or "U".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wdl::sim {

struct PutvalLine {
  std::string identifier;  // host/plugin.../type...
  std::string host, plugin, pluginInstance, type, typeInstance;
  std::optional<double> interval;
  std::vector<std::string> valueLists;  // each "time:v1:v2" as sent
  double time = 0;                      // of the last value list; 0 for "N"
  std::vector<double> values;           // of the last value list; NaN for "U"
};

// Parses one line (without its line feed); nullopt and `error` set when it is not valid.
std::optional<PutvalLine> parsePutval(std::string_view line, std::string& error);

}  // namespace wdl::sim
