// The machine's own figures as collectors: processor time per processor, physical memory, space
// per drive letter, traffic per network interface. The values are raw counters or momentary
// amounts; rates are the receiving service's business.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "monitoring/measurement.h"
#include "monitoring/wmi_stats.h"
#include "os/wmi.h"

namespace wdl::monitoring {

class Daemon;

// From level 2: "cpu-N/cpu-" idle, system, interrupt, user per processor. Keeps the previous
// sample for the counter guard, also across periods below level 2.
class cpuUtilCollector : public Collector {
 public:
  cpuUtilCollector(os::Wmi& wmi, Clock& clock) : wmi_(wmi), clock_(clock) {}
  std::vector<Measurement> Collect(int level) override;

 private:
  os::Wmi& wmi_;
  Clock& clock_;
  // Loop thread only.
  std::optional<CpuStat> prevCpuStat_;
  Clock::WallTime prevCpuStatTs_;
};

// "memory/memory-" free and used from level 3; total, available and percent-mem are reported
// from level 1 when the system supplies them (this one does not).
class memoryCollector : public Collector {
 public:
  memoryCollector(os::Wmi& wmi, Clock& clock) : wmi_(wmi), clock_(clock) {}
  std::vector<Measurement> Collect(int level) override;

 private:
  os::Wmi& wmi_;
  Clock& clock_;
};

// From level 3: "df-X/df_complex-" free and used per drive letter.
class dfCollector : public Collector {
 public:
  dfCollector(os::Wmi& wmi, Clock& clock) : wmi_(wmi), clock_(clock) {}
  std::vector<Measurement> Collect(int level) override;

 private:
  os::Wmi& wmi_;
  Clock& clock_;
};

// From level 3: "interface-NAME/if_" octets, packets, errors (received, sent) per interface.
class interfaceCollector : public Collector {
 public:
  interfaceCollector(os::Wmi& wmi, Clock& clock) : wmi_(wmi), clock_(clock) {}
  std::vector<Measurement> Collect(int level) override;

 private:
  os::Wmi& wmi_;
  Clock& clock_;
};

// Registers the four collectors in the order processor, memory, disk, interface.
void osSetupCollectors(Daemon& daemon, os::Wmi& wmi = os::defaultWmi(),
                       Clock& clock = systemClock());

}  // namespace wdl::monitoring
