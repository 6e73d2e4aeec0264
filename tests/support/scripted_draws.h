// A random source for the timers' spreads that gives the draws of a script.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace wdl::testing {

// Gives `draws` in order, then 0.5 for ever.
inline std::function<double()> scriptedDraws(std::vector<double> draws) {
  auto left = std::make_shared<std::deque<double>>(draws.begin(), draws.end());
  return [left] {
    double u = left->empty() ? 0.5 : left->front();
    if (!left->empty()) left->pop_front();
    return u;
  };
}

}  // namespace wdl::testing
