// lumaret validate --profile bv|evo|evo-saved --mod ID MANIFEST.json
#include <cstdio>

#include "cli.h"
#include "lumaret/validate.h"

namespace lumaret::cli {
namespace {

int run_validate(std::span<const std::string> args) {
  // Takes no --root: validation looks only at the profile, the mod id and the manifest, never at a
  // game folder.
  auto opts = parse_options(args, {.required = {"--profile", "--mod"}, .positional = 1});
  if (!opts) return usage_error(opts.error());
  auto profile = profile_from_name(opts->value("--profile"));
  if (!profile) return usage_error(profile.error());
  auto manifest = read_manifest_file(opts->positional()[0]);
  if (!manifest) return report(manifest.error());
  // A file that cannot be read or parsed fails above with the reader's text; here a parsed
  // manifest fails with validate_manifest's error, and "ok" is printed only when both pass.
  if (auto ok = validate_manifest(*profile, opts->value("--mod"), *manifest); !ok) {
    return report(ok.error());
  }
  std::puts("ok");
  return kExitOk;
}

const Registrar reg{
    {"validate", "validate --profile bv|evo|evo-saved --mod ID MANIFEST.json", &run_validate}};

}  // namespace
}  // namespace lumaret::cli
