#pragma once
// The long-lived task that runs the background passes one after the other: it publishes when the
// next pass is due (`nextRun`), waits for that delay on the injected clock or for a wake-up
// through the Updater's run-now notifier, runs one pass, and takes the next delay from it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/clock.h"

namespace bv::updates {

class Updater;

struct UpdaterLoopDeps {
  Updater* updater = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  // One pass to its end; returns the delay until the next one (run_update_pass in the program).
  std::function<std::chrono::milliseconds()> run_pass;
  // Tests only: once this is true the loop returns before its next wait or pass.
  const std::atomic<bool>* stop = nullptr;
};

// Never returns (unless deps.stop is set). The first pass is due 60 s plus a random part below
// 60 s after the start. A wake-up stored during a pass ends the next wait at once; several
// stored wake-ups are one. Passes never overlap: they run on this task only.
void run_updater_loop(const UpdaterLoopDeps& deps);

}  // namespace bv::updates
