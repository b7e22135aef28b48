#pragma once
// For tests only: waits for a condition with a bound in real time, in place of a fixed sleep
// that is either too short on a loaded machine or needlessly long on an idle one.
#include <chrono>
#include <thread>

namespace bv::testutil {

// Calls `done` until it returns true or `limit` has passed; returns its last answer. A failing
// test waits the whole bound, a passing one only as long as the condition takes.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bv::testutil
