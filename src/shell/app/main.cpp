#include "shell/build_config.h"
#include "shell/environment.h"

int main(int, char**) {
  // The environment is read once, before any window exists; a bad value stops the program here.
  auto config = bv::shell::startup_config_or_report();
  if (!config) return bv::shell::kFatalExitStatus;
  return 0;
}
