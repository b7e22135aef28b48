// lumaret preview --profile bv|evo|evo-saved --root DIR --mod ID MANIFEST.json
#include <cstdio>

#include "cli.h"
#include "lumaret/plan.h"

namespace lumaret::cli {
namespace {

int run_preview(std::span<const std::string> args) {
  // Exactly one positional argument, the manifest path, is accepted, so positional()[0] below
  // exists whenever parsing succeeds.
  auto opts = parse_options(args, {.required = {"--profile", "--root", "--mod"}, .positional = 1});
  if (!opts) return usage_error(opts.error());
  auto profile = profile_from_name(opts->value("--profile"));
  if (!profile) return usage_error(profile.error());
  auto manifest = read_manifest_file(opts->positional()[0]);
  if (!manifest) return report(manifest.error());
  // Only the preview's text goes to standard output, followed by the newline that puts adds; a
  // failed preview exits 1 with nothing printed there.
  auto preview = preview_install(*profile, opts->value("--root"), opts->value("--mod"), *manifest);
  if (!preview) return report(preview.error());
  std::puts(write_preview(*preview).c_str());
  return kExitOk;
}

const Registrar reg{{"preview",
                     "preview --profile bv|evo|evo-saved --root DIR --mod ID MANIFEST.json",
                     &run_preview}};

}  // namespace
}  // namespace lumaret::cli
