#pragma once

// What tests check or arrange of the engine's state where no operation of the engine shows or sets
// it, done as the engine does it: under the engine lock.

#include <utility>

#include "core/companion/companion.h"

namespace ruskel::companion {

struct TestAccess {
  template <typename F>
  static decltype(auto) with_state(Companion& engine, F&& f) {
    return engine.with_state(std::forward<F>(f));
  }
  static void save_pairings(Companion& engine, const CompanionState& state) {
    engine.save_pairings(state);
  }
  static void persist_config(Companion& engine, const store::Config& config) {
    engine.persist_config(config);
  }
};

// Runs `f` on the state with the engine lock held.
template <typename F>
decltype(auto) with_state(Companion& engine, F&& f) {
  return TestAccess::with_state(engine, std::forward<F>(f));
}

// Saves pairings.json; called inside with_state.
inline void save_pairings(Companion& engine, const CompanionState& state) {
  TestAccess::save_pairings(engine, state);
}

// Saves config.json; called inside with_state.
inline void persist_config(Companion& engine, const store::Config& config) {
  TestAccess::persist_config(engine, config);
}

}  // namespace ruskel::companion
