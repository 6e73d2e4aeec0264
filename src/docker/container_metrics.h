// Container figures for the monitoring loop: one statistics snapshot of each running container,
// turned into collectd measurements named after the container ("web-cpu/cpu-total" ...).
#pragma once

#include <string>
#include <vector>

#include "docker/container_stats.h"
#include "docker/disk_names.h"
#include "monitoring/measurement.h"

namespace wdl::docker {

// The measurements of one snapshot of the container `name`, in their fixed order, all stamped
// with the snapshot's read time; the disk ones use `disks` to name the devices.
std::vector<monitoring::Measurement> containerMeasurements(const std::string& name,
                                                           const ContainerStats& stats,
                                                           DiskNames& disks,
                                                           const std::string& rootDir);

// The metric name of a container: its first name without any "/" ("/web" gives "web").
std::string metricName(const std::vector<std::string>& names);

}  // namespace wdl::docker
