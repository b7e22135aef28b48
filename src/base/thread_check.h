#pragma once
// Classes that may only be used on one thread (the main thread's windows, web views and tray)
// remember the thread that made them and check each call against it in debug and sanitizer
// builds, where a call from a worker thread ends the program at once with a message instead of
// racing with the main loop. Release builds compile the check away.
#include <cstdlib>
#include <thread>

#include "base/diag.h"

namespace bv {

#if !defined(NDEBUG) || defined(BV_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

class ThreadChecker {
 public:
  ThreadChecker() = default;

  // `what` names the call, for the message.
  void check(const char* what) const {
    if constexpr (kThreadChecks) {
      if (std::this_thread::get_id() != owner_) {
        diag("{} was called on a thread other than the one that owns it", what);
        std::abort();
      }
    }
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace bv
