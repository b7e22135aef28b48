#pragma once
// Internal to the runtime: runs one queued closure so that an exception it lets out is written
// to stderr and goes no further (a worker, the main loop or a timer thread must keep running).
#include <exception>

#include "base/diag.h"

namespace bv::runtime::detail {

// `what` names the kind of task in the message: "A <what> failed: <reason>".
template <class F>
void run_reporting(F& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    bv::diag("A {} failed: {}", what, e.what());
  } catch (...) {
    bv::diag("A {} failed: unknown exception", what);
  }
}

}  // namespace bv::runtime::detail
