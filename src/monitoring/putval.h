// collectd's plain-text PUTVAL command, the form in which every sample travels to Metrova.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "monitoring/measurement.h"

namespace wdl::monitoring {

// "PUTVAL <host>/<metric> interval=<s> <unix time>:<v1>[:<v2>...]\n", each value in the shortest
// form that reads back (1.2345678e+07, 0.25); the empty text when the measurement has no values.
std::string makePutval(std::string_view host, const Measurement& m,
                       std::chrono::seconds interval);

}  // namespace wdl::monitoring
