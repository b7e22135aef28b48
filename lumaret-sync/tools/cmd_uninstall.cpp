// lumaret uninstall --profile bv|evo|evo-saved --root DIR --mod ID
//
// Removes the mod and the folders it leaves empty. Nothing goes to standard output.
#include "cli.h"
#include "lumaret/uninstall.h"

namespace lumaret::cli {
namespace {

int run_uninstall(std::span<const std::string> args) {
  auto opts = parse_options(args, {.required = {"--profile", "--root", "--mod"}});
  if (!opts) return usage_error(opts.error());
  auto profile = profile_from_name(opts->value("--profile"));
  if (!profile) return usage_error(profile.error());
  auto result = uninstall(*profile, opts->value("--root"), opts->value("--mod"));
  if (!result) return report(result.error());
  return kExitOk;
}

const Registrar reg{
    {"uninstall", "uninstall --profile bv|evo|evo-saved --root DIR --mod ID", &run_uninstall}};

}  // namespace
}  // namespace lumaret::cli
