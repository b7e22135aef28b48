// `lumaret`: the sync engine's command-line front end, for tests, benchmarks and manual use.
// Subcommands register themselves (see cli.h); this file only dispatches.
#include <malloc.h>

#include <exception>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  // Large buffers (record texts, lists of 100,000 records) go back to the system when they are
  // freed, so that what one step of an install held does not stay resident through the next.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  using namespace lumaret::cli;
  if (argc < 2) return usage_error(UsageError{"missing subcommand"});
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : commands()) {
    if (c.name != name) continue;
    // A fault inside the engine is reported like any failure instead of ending the process
    // with an uncaught exception.
    try {
      return c.run(args);
    } catch (const std::exception& e) {
      return report(std::string("internal error: ") + e.what());
    }
  }
  return usage_error(UsageError{"unknown subcommand " + name});
}
