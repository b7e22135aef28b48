#pragma once
// For the GUI tests: runs the default main context until a condition holds.
#include <glib.h>

#include <chrono>
#include <thread>

namespace bv::platform::testutil {

// Iterates the default main context until `pred` holds; false when `limit` passes first.
template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bv::platform::testutil
