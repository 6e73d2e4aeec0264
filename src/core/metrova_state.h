// The monitoring settings of the agent's state record, as the monitoring control reaches them.
#pragma once

#include <string>

#include "core/state.h"
#include "monitoring/control.h"

namespace wdl::core {

class StateMetrovaStore : public monitoring::MetrovaStore {
 public:
  // `path` is the state file (empty: none).
  StateMetrovaStore(StateStore& state, std::string path)
      : state_(state), path_(std::move(path)) {}

  void read(const std::function<void(const monitoring::MetrovaValues&)>& f) override {
    state_.read([&](const AgentState& s) {
      f({s.MetrovaHostname, s.MetrovaId, s.MonFeatures, s.MetrovaPlugins});
    });
  }
  void update(const std::function<void(const monitoring::MetrovaFields&)>& f) override {
    state_.update([&](AgentState& s) {
      f({&s.MetrovaHostname, &s.MetrovaId, &s.MonFeatures, &s.MetrovaPlugins});
    });
  }
  void save() override { state_.saveState(path_); }
  bool debugEnabled() override { return state_.debugEnabled(); }

 private:
  StateStore& state_;
  const std::string path_;
};

}  // namespace wdl::core
