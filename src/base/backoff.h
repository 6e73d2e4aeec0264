// Retry with doubling sleeps: 1 s, 2 s, 4 s ... capped at 60 s, also after the last failure.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/error.h"

namespace wdl {

// Runs op up to `attempts` times; returns no error at the first success, else the last error.
Error withBackOff(Clock& clock, int attempts, const std::function<Error()>& op);

}  // namespace wdl
