#pragma once
// For tests only: waits for a condition with a bound in real time, in place of a fixed sleep
// that is either too short on a loaded machine or needlessly long on an idle one.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace bv::testutil {

// The factor by which test deadlines are widened on a slow or busy machine: BV_TEST_TIME_SCALE
// from the environment, 1 when it is unset, not a number, below 1 or above 1000.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("BV_TEST_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 1.0) || value > 1000.0) return 1.0;
    return value;
  }();
  return scale;
}

// `limit` widened by time_scale(): a deadline for something that ends on its own, never a time
// that a test waits out.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * time_scale()));
}

// Calls `done` until it returns true or `limit` (widened by time_scale()) has passed; returns its
// last answer. A failing test waits the whole bound, a passing one only as long as the condition
// takes.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bv::testutil
