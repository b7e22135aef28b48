// lumaret running --profile bv|evo|evo-saved
#include <cstdio>

#include "cli.h"
#include "lumaret/running.h"

namespace lumaret::cli {
namespace {

// Prints true or false and exits 0 either way, so the answer is read from standard output, not the
// exit code; only a bad option or profile exits 2.
int run_running(std::span<const std::string> args) {
  auto opts = parse_options(args, {.required = {"--profile"}});
  if (!opts) return usage_error(opts.error());
  auto profile = profile_from_name(opts->value("--profile"));
  if (!profile) return usage_error(profile.error());
  std::puts(game_running(*profile) ? "true" : "false");
  return kExitOk;
}

const Registrar reg{{"running", "running --profile bv|evo|evo-saved", &run_running}};

}  // namespace
}  // namespace lumaret::cli
