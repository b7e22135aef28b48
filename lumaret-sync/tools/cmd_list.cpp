// lumaret list --root DIR
// Prints the ids of the mods that the game folder's records name, as a compact JSON array.
#include <cstdio>
#include <string>

#include "cli.h"
#include "json/json.h"
#include "lumaret/status.h"

namespace lumaret::cli {
namespace {

int run_list(std::span<const std::string> args) {
  auto opts = parse_options(args, {.required = {"--root"}});
  if (!opts) return usage_error(opts.error());
  auto ids = list_mods(opts->value("--root"));
  if (!ids) return report(ids.error());
  std::puts(bv::json::write(*ids).c_str());
  return kExitOk;
}

const Registrar reg{{"list", "list --root DIR", &run_list}};

}  // namespace
}  // namespace lumaret::cli
