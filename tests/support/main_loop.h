#pragma once

#include <chrono>
#include <thread>

#include <glib.h>

namespace ruskel::testing {

// Runs GLib's default main loop until the condition holds; false when it did not within the limit.
template <typename F>
bool run_main_loop_until(F ready,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

}  // namespace ruskel::testing
