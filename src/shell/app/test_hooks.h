#pragma once
// Hooks of the end-to-end test build only (compiled with BV_TEST_HOOKS; the program that ships
// has none of this, and nothing here is read from the environment there):
//   BRIVANO_TEST_CLOCK_SCALE=N  the shell's clock runs N times faster (load limit, re-probe).
//   BRIVANO_TEST_PAGES_DIR=DIR  every 100 ms the own pages' state is written to DIR/<label>.json,
//                               and a script left in DIR/<label>.js is run there once.
#include <memory>

#include "platform/web_shell.h"
#include "runtime/clock.h"

namespace bv::shell::app {

struct App;

[[nodiscard]] std::shared_ptr<runtime::Clock> test_clock();
void start_test_hooks(App& app, platform::WebShell& web);

}  // namespace bv::shell::app
