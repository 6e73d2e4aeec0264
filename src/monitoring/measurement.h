// What every source of monitoring samples produces: Measurements, one per collectd identifier, and
// the Collector interface through which the monitoring daemon asks for them every cycle.
//
// For implementers of a Collector (the system collectors here, the Docker container metrics):
//   - `Metric` is a collectd identifier without its host part: plugin["-"plugin instance]"/"type
//     ["-"type instance], for example "cpu-0/cpu-idle", "df-C/df_complex-free",
//     "memory/percent-mem". The daemon puts the instance's monitoring id in front of it.
//   - `Values` holds one value per data source of the collectd type, in the type's order (for
//     "if_octets": received, then sent). A measurement without values is left out of the upload.
//   - Collect() is called from the daemon's loop thread only, one collector at a time, with the
//     current monitoring level (0 off, 1 "util", 2 "extra", 3 "all"); each collector decides
//     what it reports at which level. It never fails the cycle: it logs its own failure and
//     returns an empty list.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace wdl::monitoring {

// The monitoring levels; the names that select them belong to the control endpoints.
inline constexpr int LevelOff = 0;
inline constexpr int LevelUtil = 1;
inline constexpr int LevelExtra = 2;
inline constexpr int LevelAll = 3;

struct Measurement {
  std::string Metric;          // collectd identifier without the host part
  Clock::WallTime Ts;          // when the values were read (a date: it is sent)
  std::vector<double> Values;  // one per data source of the type, in the type's order
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Measurement> Collect(int level) = 0;
};

}  // namespace wdl::monitoring
